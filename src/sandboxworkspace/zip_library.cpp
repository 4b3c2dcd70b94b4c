/*
 * Opens the shared zip library at run time and resolves its functions into one table of pointers.
 * The extern "C" definitions at the end bear the names declared in <zip.h> and pass their
 * arguments through that table, so calling code is written as if linked to the library itself. The
 * table, or the error that stopped its loading, sits in one static shared by the whole process.
 * loadZipLibrary reports that error to the caller; the forwarders cannot, so they abort.
 */
#include "sandboxworkspace/zip_library.h"

#include <dlfcn.h>
#include <zip.h>

#include <cstdlib>

#include "sandboxworkspace/error.h"

namespace sandboxworkspace {
namespace {

constexpr const char* kZipLibrary = "libzip.so.4";

// The list is expanded once for the table's members and once for the symbol lookups, so a name
// added here gets both. It still needs its own forwarder below.
#define QS_ZIP_FUNCTIONS(X)                                                                    \
  X(discard) X(error_fini) X(error_init) X(fclose) X(file_get_external_attributes)            \
  X(fopen_index) X(fread) X(get_num_entries) X(open_from_source) X(source_filep_create)        \
  X(source_free) X(stat_index) X(stat_init)

struct ZipApi {
// The pointer type is taken from the <zip.h> declaration: X(fread) gives a member with the exact
// signature of zip_fread.
#define QS_ZIP_MEMBER(name) decltype(&::zip_##name) name = nullptr;
  QS_ZIP_FUNCTIONS(QS_ZIP_MEMBER)
#undef QS_ZIP_MEMBER
};

base::Error unavailable(const char* reason) {
  return workspaceError("source_unavailable", std::string("sandbox archive reader is unavailable: ") + reason);
}

base::Result<ZipApi> loadZipApi() {
  // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in the middle
  // of an unpack. The handle is not kept on success: the library stays open until the process
  // ends, which keeps the pointers valid.
  void* library = dlopen(kZipLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return base::fail(unavailable(dlerror()));
  ZipApi api;
// The error is built before dlclose, since another loader call may overwrite the text dlerror
// returned.
#define QS_ZIP_RESOLVE(name)                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, "zip_" #name)); \
  if (!api.name) {                                                           \
    auto err = unavailable(dlerror());                                       \
    dlclose(library);                                                        \
    return base::fail(err);                                                  \
  }
  QS_ZIP_FUNCTIONS(QS_ZIP_RESOLVE)
#undef QS_ZIP_RESOLVE
  return api;
}

const base::Result<ZipApi>& loaded() {
  // Threads arriving together wait for the one that loads, then share its result.
  static const base::Result<ZipApi> api = loadZipApi();
  return api;
}

// A forwarder reached without a loaded library is a caller's bug.
const ZipApi& library() {
  const auto& api = loaded();
  if (!api) std::abort();
  return *api;
}

}  // namespace

base::Result<> loadZipLibrary() {
  if (const auto& api = loaded(); !api) return base::fail(api.error());
  return {};
}

}  // namespace sandboxworkspace

using sandboxworkspace::library;

extern "C" {

void zip_discard(zip_t* za) { library().discard(za); }
void zip_error_fini(zip_error_t* err) { library().error_fini(err); }
void zip_error_init(zip_error_t* err) { library().error_init(err); }
int zip_fclose(zip_file_t* file) { return library().fclose(file); }
int zip_file_get_external_attributes(zip_t* za, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* opsys,
                                     zip_uint32_t* attributes) {
  return library().file_get_external_attributes(za, index, flags, opsys, attributes);
}
zip_file_t* zip_fopen_index(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  return library().fopen_index(za, index, flags);
}
zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t bytes) { return library().fread(file, buffer, bytes); }
zip_int64_t zip_get_num_entries(zip_t* za, zip_flags_t flags) { return library().get_num_entries(za, flags); }
zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* err) {
  return library().open_from_source(source, flags, err);
}
zip_source_t* zip_source_filep_create(FILE* file, zip_uint64_t start, zip_int64_t length, zip_error_t* err) {
  return library().source_filep_create(file, start, length, err);
}
void zip_source_free(zip_source_t* source) { library().source_free(source); }
int zip_stat_index(zip_t* za, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  return library().stat_index(za, index, flags, st);
}
void zip_stat_init(zip_stat_t* st) { library().stat_init(st); }

}  // extern "C"
