import { beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../../ipc/transport";
import { FakeTransport } from "../../test/fake-transport";
import { bindCall, bindSpec, chooseProjectName, createCall, missingHomeProject, newNameFor } from "./model";

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});

describe("chooseProjectName", () => {
  it.each([
    {
      name: "the device's binding when available",
      p: { AvailableProjects: ["a", "b"], HomeProject: "b" },
      preferred: "",
      chosen: "b",
    },
    {
      name: "the first available when the binding is not there",
      p: { AvailableProjects: ["a", "b"], HomeProject: "gone" },
      preferred: "",
      chosen: "a",
    },
    {
      name: "a preferred name first",
      p: { AvailableProjects: ["a", "new"], HomeProject: "a" },
      preferred: "new",
      chosen: "new",
    },
    {
      name: "a preferred name the repository lacks",
      p: { AvailableProjects: ["a"], HomeProject: "a" },
      preferred: "x",
      chosen: "a",
    },
    { name: "an empty repository", p: { AvailableProjects: [], HomeProject: "a" }, preferred: "", chosen: "" },
  ])("$name", ({ p, preferred, chosen }) => {
    expect(chooseProjectName(p, preferred)).toBe(chosen);
  });
});

it.each([
  [{ AvailableProjects: ["a"], HomeProject: " b " }, "b"],
  [{ AvailableProjects: ["a"], HomeProject: "a" }, ""],
  [{ AvailableProjects: ["a"], HomeProject: "" }, ""],
])("missingHomeProject(%o) is %j", (p, missing) => {
  expect(missingHomeProject(p)).toBe(missing);
});

it.each([
  ["", "/home/u/MyTool", "my-tool"],
  ["kept", "/home/u/MyTool", "kept"],
])("new name %j for %s becomes %j", (current, root, name) => {
  expect(newNameFor(current, { Root: root })).toBe(name);
});

it("bind labels and texts follow the project's state", () => {
  expect(bindSpec("d", { Root: "/r", Initialized: true })).toMatchObject({
    key: "project:bind:d:/r",
    label: "保存本仓项目",
    successMessage: "绑定已保存",
    resources: ["workspace:/r", "workspace:global"],
  });
  expect(bindSpec("d", { Root: "/r" })).toMatchObject({ label: "初始化项目", successMessage: "项目初始化完成" });
});

describe("bindCall", () => {
  const project = { Root: "/w/app", Name: "app", Label: "App" };

  it("binds the chosen name, then registers the root with its label", async () => {
    fake.on("invoke_method", ({ method }) => ({
      result_json: method === "register_managed_project" ? '{"Root":"/w/app","Initialized":true}' : "",
    }));
    expect(await bindCall(project, "app-repo", "k")).toEqual({ Root: "/w/app", Initialized: true });
    expect(
      fake.calls.map((c) => [c.args.method, c.args.projectRoot, c.args.workspacePlane, c.args.payloadJson]),
    ).toEqual([
      ["bind_managed_project", "/w/app", "local", '{"ProjectName":"app-repo"}'],
      ["register_managed_project", "", "global", '{"Root":"/w/app","Label":"App"}'],
    ]);
  });

  it("only registers when the repository lists no projects", async () => {
    fake.on("invoke_method", () => ({ result_json: "{}" }));
    await bindCall(project, "", "k");
    expect(fake.calls.map((c) => c.args.method)).toEqual(["register_managed_project"]);
  });

  it("stops before registering when the bind fails", async () => {
    fake.on("invoke_method", ({ method }) => {
      if (method === "bind_managed_project") throw 'status: Unknown, message: "项目不存在"';
      return { result_json: "{}" };
    });
    await expect(bindCall(project, "x", "k")).rejects.toBe('status: Unknown, message: "项目不存在"');
    expect(fake.calls.map((c) => c.args.method)).toEqual(["bind_managed_project"]);
  });
});

it("createCall creates the trimmed name with the display title and prepares again", async () => {
  fake.on("invoke_method", ({ method }) => ({
    result_json: method === "create_remote_project" ? '{"Name":"new-app"}' : '{"AvailableProjects":["new-app"]}',
  }));
  const v = await createCall({ Root: "/w/app", Name: "app" }, "  new-app ", "k");
  expect(v).toEqual({ created: { Name: "new-app" }, preparation: { AvailableProjects: ["new-app"] } });
  expect(fake.calls.map((c) => [c.args.method, c.args.projectRoot, c.args.payloadJson])).toEqual([
    ["create_remote_project", "", '{"Name":"new-app","Title":"app"}'],
    ["prepare_project_config_init", "/w/app", "{}"],
  ]);
});
