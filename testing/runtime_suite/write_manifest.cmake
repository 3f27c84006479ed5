# Writes runtime-manifest.json for the programs in DIR:
#   cmake -DDIR=<suite directory> -DVERSION=v1.13.99 -P write_manifest.cmake
set(entries "")
foreach(program zub-server zub-exec zub-host-setup)
  file(SHA256 "${DIR}/${program}" digest)
  list(APPEND entries "    \"${program}\": \"${digest}\"")
endforeach()
list(JOIN entries ",\n" files)
file(WRITE "${DIR}/runtime-manifest.json.tmp"
  "{\n  \"version\": \"${VERSION}\",\n  \"os\": \"darwin\",\n  \"arch\": \"amd64\",\n  \"files\": {\n${files}\n  }\n}\n")
file(RENAME "${DIR}/runtime-manifest.json.tmp" "${DIR}/runtime-manifest.json")
