#include "vw/manifest.h"

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"

namespace vw {
namespace {

// `source` is the file actually read; messages name `path`.
template <class T>
base::Result<T> readJSONFile(const std::string& path, const std::string& source) {
  const std::string content = TRY(base::readFileBounded(source, kFileLimit));
  auto decoded = base::json::decodeLenient<T>(content);
  if (!decoded) return base::fail(base::errorf("%s: %w", path, decoded.error()));
  return decoded;
}

template <class T>
base::Result<T> readJSONFile(const std::string& path) {
  return readJSONFile<T>(path, path);
}

// Definitions are uploaded as read, so neither the catalog's path nor a link
// in the repository may make us read a file from elsewhere on the machine.
base::Result<std::string> fileBeneath(const std::string& root, const std::string& path) {
  auto resolved = base::realPath(path);
  if (!resolved && base::isNotExist(resolved.error())) return path;  // the read reports it
  if (!resolved) return base::fail(resolved.error());
  const std::string top = TRY(base::realPath(root));
  auto relative = base::filepath::rel(top, *resolved);
  if (!relative || *relative == ".." || relative->starts_with("../") || relative->starts_with("/")) {
    return base::fail(base::errorf("%s: file is outside the repository %s", path, root));
  }
  return *resolved;
}

// The name becomes one directory below the definitions path: nothing that
// could leave it or name another file.
base::Result<> checkDefinitionName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return base::fail(base::errorf("invalid definition name %q: want a plain directory name", name));
  }
  return {};
}

}  // namespace

std::string Manifest::DefsPath() const {
  return definitions_path.empty() ? std::string(kDefaultDefinitionsPath) : definitions_path;
}

base::Result<Manifest> LoadManifest(const std::string& path) { return readJSONFile<Manifest>(path); }

base::Result<Catalog> LoadCatalog(const std::string& root) {
  return readJSONFile<Catalog>(base::filepath::join({root, "catalog.json"}));
}

base::Result<Object> LoadDefinition(const std::string& root, const std::string& definitionsPath,
                                    const std::string& name) {
  TRY(checkDefinitionName(name));
  const std::string dir = definitionsPath.empty() ? std::string(kDefaultDefinitionsPath) : definitionsPath;
  const std::string path = base::filepath::join({root, dir, name, "definition.json"});
  const std::string source = TRY(fileBeneath(root, path));
  return readJSONFile<Object>(path, source);
}

base::Result<std::vector<DefinitionEntry>> CollectDefinitions(const std::string& root,
                                                              const std::string& definitionsPath,
                                                              const std::vector<std::string>& names) {
  std::vector<DefinitionEntry> entries;
  for (const auto& name : names) entries.push_back({name, TRY(LoadDefinition(root, definitionsPath, name))});
  return entries;
}

}  // namespace vw
