#include "vw/manifest.h"

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"

namespace vw {
namespace {

template <class T>
base::Result<T> readJSONFile(const std::string& path) {
  const std::string content = TRY(base::readFileBounded(path, kFileLimit));
  auto decoded = base::json::decodeLenient<T>(content);
  if (!decoded) return base::fail(base::errorf("%s: %w", path, decoded.error()));
  return decoded;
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
  return readJSONFile<Object>(base::filepath::join({root, dir, name, "definition.json"}));
}

base::Result<std::vector<DefinitionEntry>> CollectDefinitions(const std::string& root,
                                                              const std::string& definitionsPath,
                                                              const std::vector<std::string>& names) {
  std::vector<DefinitionEntry> entries;
  for (const auto& name : names) entries.push_back({name, TRY(LoadDefinition(root, definitionsPath, name))});
  return entries;
}

}  // namespace vw
