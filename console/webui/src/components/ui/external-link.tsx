import type { AnchorHTMLAttributes, ReactNode } from "react";

// Links that come from a server: only http(s) addresses become links, opened
// outside the page with no referrer; anything else (javascript:, data:, file:,
// relative paths) is shown as plain text.
export function safeExternalUrl(url: string | null | undefined): string | null {
  const text = (url ?? "").trim();
  if (!text) return null;
  let parsed: URL;
  try {
    parsed = new URL(text);
  } catch {
    return null;
  }
  return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : null;
}

export interface ExternalLinkProps extends Omit<AnchorHTMLAttributes<HTMLAnchorElement>, "href" | "target" | "rel"> {
  href: string | null | undefined;
  children?: ReactNode;
}

export function ExternalLink({ href, children, ...rest }: ExternalLinkProps) {
  const safe = safeExternalUrl(href);
  if (!safe) return <span className={rest.className}>{children ?? href}</span>;
  return (
    <a {...rest} href={safe} target="_blank" rel="noopener noreferrer" referrerPolicy="no-referrer">
      {children ?? safe}
    </a>
  );
}
