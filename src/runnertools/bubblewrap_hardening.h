// What both bubblewrap forms, the agent runtime's and the command
// sandbox's, add to bubblewrap's own confinement: a read-only /proc with the
// host's kernel state masked, the sandboxes' seccomp filter, and mount
// points for the private entries a workspace lacks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/placeholders.h"
#include "base/result.h"

namespace runnertools {

// The options that follow "--proc /proc". A root runner's command runs as
// the host's uid 0, for whom only a file's mode guards the kernel's settings
// in /proc/sys, /proc/sysrq-trigger and the like, and bubblewrap covers
// none of them: all of /proc is remounted read-only, and each of acpi,
// asound, kcore, keys, latency_stats, sched_debug, scsi, slabinfo,
// timer_list, timer_stats and vmallocinfo that hostProc has is masked (a file under /dev/null, a
// directory under an empty read-only tmpfs).
std::vector<std::string> procfsProtection(const std::string& hostProc = "/proc");

// The file systems in memory of a bubblewrap form, bounded by the memory
// its run may hold (memoryBytes): they take memory that no process's limit
// counts, and bubblewrap otherwise gives each the kernel's default of half
// the host's memory. /tmp may hold half of memoryBytes, /dev/shm a quarter,
// so that both full leave a quarter to the processes.
// tmpOptions replace "--tmpfs /tmp": "--size" half "--tmpfs" "/tmp".
std::vector<std::string> tmpOptions(int64_t memoryBytes);
// devOptions follow "--dev /dev" and the device binds: /dev/shm its own
// tmpfs of a quarter, then the rest of /dev (a tmpfs of the default size
// holding only bubblewrap's nodes and links) read-only. The nodes and
// /dev/pts are mounts of their own and stay as they were.
std::vector<std::string> devOptions(int64_t memoryBytes);

// "--seccomp" and fd, on which bubblewrap must find bubblewrapSeccompFilter().
std::vector<std::string> seccompOptions(int fd);

// The instructions of base::sandboxSeccompFilter, as bubblewrap reads them.
std::string bubblewrapSeccompFilter();

// A memory file holding content, read from its start: how bubblewrap gets
// its options and its filter without a path anyone else can reach. Errors:
// "memfd_create: <reason>", "write: <reason>", "lseek: <reason>".
[[nodiscard]] base::Result<base::UniqueFd> bubblewrapInput(std::string_view content);

// bubblewrap masks a private entry (kPrivateMetadataNames) by mounting over
// it, and would make a missing one itself in the host's workspace and leave
// it there. While the answer lives, each private entry missing at the top of
// the workspace is an empty directory made for the purpose
// (base::Placeholders), which the masks then cover like any other. Errors:
// "open <workspace>: <reason>", "make <path>: <reason>".
[[nodiscard]] base::Result<base::Placeholders> privateEntryPlaceholders(const std::string& workspace);

}  // namespace runnertools
