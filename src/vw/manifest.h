// The files of a workflow-definitions repository: catalog.json (the
// definition names), manifest.json (where the platform imports from and
// which versions to activate) and one definitions/<name>/definition.json per
// name. All are read leniently: unknown keys ignored, missing keys empty.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "ticket/generic_value.h"

namespace vw {

using Object = ticket::Object;

inline constexpr std::string_view kDefaultDefinitionsPath = "definitions";

// The largest definitions file read.
inline constexpr size_t kFileLimit = 64 << 20;

struct Catalog {
  std::string definitions_path;  // honoured by plan only
  std::vector<std::string> definitions;

  static constexpr std::string_view kName = "Catalog";
  static constexpr auto kFields = std::make_tuple(base::json::field("definitions_path", &Catalog::definitions_path),
                                                  base::json::field("definitions", &Catalog::definitions));
};

struct RepoRef {
  std::string github_connection_uuid;
  std::string github_repository_uuid;
  std::string repository;  // "owner/name", with the connection
  std::string ref;

  static constexpr std::string_view kName = "RepoRef";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("github_connection_uuid", &RepoRef::github_connection_uuid, base::json::OmitEmpty),
      base::json::field("github_repository_uuid", &RepoRef::github_repository_uuid, base::json::OmitEmpty),
      base::json::field("repository", &RepoRef::repository, base::json::OmitEmpty),
      base::json::field("ref", &RepoRef::ref, base::json::OmitEmpty));
};

struct Manifest {
  RepoRef repo;
  std::string definitions_path;
  // Definition name to version text; nullopt when the file has none.
  std::optional<std::map<std::string, std::string>> active;
  std::vector<std::string> definitions;

  // definitions_path, or "definitions" when empty.
  std::string DefsPath() const;

  static constexpr std::string_view kName = "Manifest";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("repo", &Manifest::repo), base::json::field("definitions_path", &Manifest::definitions_path),
      base::json::field("active", &Manifest::active),
      base::json::field("definitions", &Manifest::definitions, base::json::OmitEmpty));
};

struct DefinitionEntry {
  std::string Name;
  Object Definition;
};

// Errors of the readers: the read error as is ("open <path>: no such file
// or directory"), or "<path>: <decode error>".
[[nodiscard]] base::Result<Manifest> LoadManifest(const std::string& path);
// <root>/catalog.json
[[nodiscard]] base::Result<Catalog> LoadCatalog(const std::string& root);
// <root>/<definitionsPath or "definitions">/<name>/definition.json, which
// must hold a JSON object. A name that is empty, ".", "..", or holds a path
// separator is refused before any file is read:
// "invalid definition name <q>: want a plain directory name".
// The file, its links resolved, must lie beneath root (so a definitions path
// of "../x" or a link out of the repository is refused):
// "<path>: file is outside the repository <root>".
[[nodiscard]] base::Result<Object> LoadDefinition(const std::string& root, const std::string& definitionsPath,
                                                  const std::string& name);
// The definitions of names in their order; the first failure ends it.
[[nodiscard]] base::Result<std::vector<DefinitionEntry>> CollectDefinitions(const std::string& root,
                                                                            const std::string& definitionsPath,
                                                                            const std::vector<std::string>& names);

}  // namespace vw
