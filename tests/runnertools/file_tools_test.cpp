/*
 * Drives the workspace file tools through Executor::execute with JSON arguments and compares the
 * answers, mostly byte for byte, then checks the files on disk. A fixture gives each test a
 * temporary directory with a workspace, "ws", and a sibling, "outside", which the tools must not
 * reach. Tests lay out files, optionally rebuild the executor with tighter bounds, and send calls
 * through one helper that turns a result or an error into a string. The executor remembers earlier
 * reads, so the order of calls within a test matters. The last tests add a very deep tree under
 * tight resource limits and a thread that swaps directories while the tools run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "runnertools/executor.h"
#include "testkit/deep_chain.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using runnertools::Executor;

// Runs body on a thread with a 256 KiB stack and waits for it.
void runOnSmallStack(std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // 256 << 10 is 262144 bytes. The size is an attribute, so it must be set before pthread_create;
  // a running thread's stack cannot be resized this way.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256 << 10), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which only a lambda without captures converts
  // to, so body travels through the void pointer instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets the address of this function's own parameter, so the join has to come before
  // the return, or body would be destroyed while still running.
  ASSERT_EQ(::pthread_create(&thread, &attr, run, &body), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// rebuild() sets each of these to true in the policy's AllowedTools; the spelling has to match the
// names the tests pass to call().
const std::vector<std::string> kFileTools = {"workspace.read_file", "workspace.write_file", "workspace.replace",
                                             "workspace.list_files", "workspace.search"};

// googletest builds a new fixture object for each test, so neither files nor the executor's memory
// of earlier reads carry over from one test to the next.
class FileTools : public ::testing::Test {
 protected:
  // The outside file contains the word "needle" on purpose: a search that followed a link out of
  // the workspace would find it. rebuild gets an empty function here, which it skips, leaving the
  // policy's default bounds.
  void SetUp() override {
    fs::create_directories(dir_.join("ws"));
    fs::create_directories(dir_.join("outside"));
    testkit::writeFile(dir_.join("outside/secret"), "secret needle\n");
    rebuild({});
  }

  // A fresh executor over the same workspace, with bounds changed.
  void rebuild(std::function<void(runnertools::Policy&)> adjust) {
    // Starts from a new Policy each time, so bounds set by an earlier rebuild do not add up.
    // adjust runs after the common settings, so it can override them, and before create, which
    // receives the finished policy.
    runnertools::Policy policy;
    policy.CodeExecEnabled = true;
    for (const auto& tool : kFileTools) policy.AllowedTools[tool] = true;
    if (adjust) adjust(policy);
    auto executor = Executor::create(dir_.join("ws"), nullptr, policy);
    // On failure this returns before the dereference below, and executor_ keeps its earlier value.
    ASSERT_TRUE(executor) << executor.error().text();
    executor_ = *executor;
  }

  // Takes a path relative to the workspace and creates its parent directories, which the write
  // tool itself refuses to do. Writing an existing name again replaces its content, as
  // ReplaceRules needs for each row.
  void file(const std::string& path, const std::string& content, int mode = 0644) {
    fs::create_directories(fs::path(dir_.join("ws/" + path)).parent_path());
    testkit::writeFile(dir_.join("ws/" + path), content, mode);
  }

  // The encoded result, or "code: message".
  std::string call(const std::string& tool, const std::string& arguments) {
    // Success and failure share one string so that a table row can hold either. They cannot be
    // confused: an encoded result starts with a brace, an error with its code, and the swap test
    // tells refusals apart by that prefix.
    auto result = executor_->execute(base::Context::background(), tool, arguments);
    if (!result) return result.error().Code + ": " + result.error().Message;
    return MUST(base::json::encode(*result));
  }

  // An empty path gives the workspace root with a trailing slash, which the deep chain and swap
  // tests use.
  std::string ws(const std::string& path) { return dir_.join("ws/" + path); }

  // Declared before executor_, so it is destroyed after it and the directory is still there when
  // the fixture lets go of the executor.
  testkit::TempDir dir_;
  std::shared_ptr<Executor> executor_;
};

// With a window of 8 bytes, a file of 8 is read whole and one of 9 is refused unless the call
// gives an offset or a limit. A limit of 100 is cut down to 8, and an offset of 20 is pulled back
// to the end, 9.
TEST_F(FileTools, ReadWindows) {
  rebuild([](auto& p) { p.MaxReadWindowBytes = 8; });
  file("eight.txt", "12345678");
  file("nine.txt", "123456789");
  // The file has 9 bytes, with é at offsets 6 and 7. A limit of 7 would cut it in half, so the
  // read stops at 6 bytes; an offset of 7 starts inside it and is refused as not being text.
  file("accents.txt", "aaaaaa\xc3\xa9z");  // é spans bytes 7 and 8
  file("binary.bin", "ab\xff");
  file("html.txt", "<&>");
  struct Row {
    std::string arguments;
    std::string want;
  };
  // The wanted strings are compared whole, so they also fix the order of the keys in the encoded
  // result.
  const std::vector<Row> rows = {
      {R"({"path":"eight.txt"})",
       R"({"bytes":8,"content":"12345678","eof":true,"file_bytes":8,"offset":0,"path":"eight.txt"})"},
      {R"({"path":"nine.txt"})",
       "file_too_large: workspace file is 9 bytes, above the 8 byte read window; re-read it with offset and limit "
       "to page through it"},
      {R"({"path":"nine.txt","limit":100})",
       R"({"bytes":8,"content":"12345678","eof":false,"file_bytes":9,"offset":0,"path":"nine.txt"})"},
      {R"({"path":"nine.txt","offset":20})",
       R"({"bytes":0,"content":"","eof":true,"file_bytes":9,"offset":9,"path":"nine.txt"})"},
      {R"({"path":"accents.txt","limit":7})",
       R"({"bytes":6,"content":"aaaaaa","eof":false,"file_bytes":9,"offset":0,"path":"accents.txt"})"},
      {R"({"path":"accents.txt","offset":7})", "file_not_text: workspace file is not valid UTF-8 text"},
      // The standard encoder escapes <, > and & in the result.
      {R"({"path":"html.txt"})",
       R"({"bytes":3,"content":"\u003c\u0026\u003e","eof":true,"file_bytes":3,"offset":0,"path":"html.txt"})"},
      {R"({"path":"binary.bin"})", "file_not_text: workspace file is not valid UTF-8 text"},
      {R"({"path":"nine.txt","offset":-1})", "offset_invalid: workspace read offset must not be negative"},
      {R"({"path":"nine.txt","limit":0})", "limit_invalid: workspace read limit must be at least 1"},
      {R"({"path":""})", "path_invalid: workspace path is required"},
      {R"({"path":"."})", "path_invalid: workspace file path is required"},
      {R"({"path":"a/../../b"})", "path_outside_workspace: workspace path escapes the leased root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments);
    EXPECT_EQ(call("workspace.read_file", row.arguments), row.want);
  }
  // A different bound from the window: it is about the file's size as such, has its own message
  // and offers no paging. The 8 byte window from above is gone, as rebuild began with a new
  // policy.
  rebuild([](auto& p) { p.MaxFileBytes = 8; });
  EXPECT_EQ(call("workspace.read_file", R"({"path":"nine.txt"})"),
            "file_too_large: workspace file exceeds the configured read limit");
}

TEST_F(FileTools, APartialReadBlocksAWholeWriteUntilAFullReadOrAReplace) {
  // 17 bytes, so the read from offset 10 sees just the last 7 and counts as partial even though it
  // reaches the end of the file.
  file("notes.txt", "0123456789abcdef\n");
  const std::string write = R"({"path":"notes.txt","content":"new\n"})";
  const std::string blocked =
      "write_would_discard_unread_content: workspace file was only read through a window this session; use "
      "workspace.replace for a targeted edit, or re-read it in full first (one read with no offset or limit, which "
      "succeeds for files up to 32768 bytes)";

  // The answer is ignored; what matters is that the executor now remembers this file as only
  // partly read.
  call("workspace.read_file", R"({"path":"notes.txt","offset":10})");
  EXPECT_EQ(call("workspace.write_file", write), blocked);
  // Spelled "./notes.txt" here and "notes.txt" in the write, so the full read must lift the block
  // for the file and not for one spelling of its path.
  call("workspace.read_file", R"({"path":"./notes.txt"})");
  // This call also does the write: from here on the file holds "new\n", the text the replace below
  // looks for.
  EXPECT_NE(call("workspace.write_file", write), blocked);

  call("workspace.read_file", R"({"path":"notes.txt","limit":2})");
  EXPECT_EQ(call("workspace.write_file", write), blocked);
  // A replace is allowed while whole writes are blocked, and it lifts the block: the same write
  // that was refused one call earlier now goes through.
  EXPECT_EQ(call("workspace.replace", R"({"path":"notes.txt","old_string":"new","new_string":"old"})"),
            R"({"bytes":4,"path":"notes.txt","replaced":1})");
  EXPECT_EQ(
      call("workspace.write_file", write),
      R"({"bytes_written":4,"path":"notes.txt","sha256":"7aa7a5359173d05b63cfd682e3c38487f3cb4f7f1d60659fe59fab1505977d4c"})");
  EXPECT_EQ(testkit::readFile(ws("notes.txt")), "new\n");
}

TEST_F(FileTools, WriteAndReplaceKeepLinksAndModes) {
  file("tool.sh", "echo old\n", 0755);
  file("manual/page.txt", "page\n");
  // The target is relative, so it resolves against the link's own directory, the workspace root,
  // and stays inside. The next link is absolute and leads outside.
  fs::create_symlink("manual/page.txt", ws("page-link"));
  fs::create_symlink(dir_.join("outside/secret"), ws("escape"));

  EXPECT_EQ(
      call("workspace.write_file", R"({"path":"fresh.txt","content":"x <&>"})"),
      R"({"bytes_written":5,"path":"fresh.txt","sha256":"2226a082521f4e419c09287d741c7874eb260686cec3ccd72c6511cb542ef850"})");
  EXPECT_EQ(testkit::readFile(ws("fresh.txt")), "x <&>");
  // A file the tool creates gets mode 0600, while replacing text in an existing file, below, keeps
  // its 0755.
  EXPECT_EQ(testkit::fileMode(ws("fresh.txt")), 0600);

  EXPECT_EQ(call("workspace.replace", R"({"path":"tool.sh","old_string":"old","new_string":"new"})"),
            R"({"bytes":9,"path":"tool.sh","replaced":1})");
  EXPECT_EQ(testkit::fileMode(ws("tool.sh")), 0755);

  // The first 31 characters end inside the path, after "page". That is enough to show that the
  // answer names the link, since the target's path starts with "manual".
  EXPECT_EQ(call("workspace.write_file", R"({"path":"page-link","content":"via link"})").substr(0, 31),
            R"({"bytes_written":8,"path":"page)");
  // The link has to survive and its target has to change. Writing a temporary file and renaming it
  // over the link's own name would fail both checks.
  EXPECT_TRUE(fs::is_symlink(ws("page-link")));
  EXPECT_EQ(testkit::readFile(ws("manual/page.txt")), "via link");

  EXPECT_EQ(call("workspace.write_file", R"({"path":"escape","content":"x"})"),
            "path_outside_workspace: workspace destination is outside the leased root");
  // "secret" does occur in the outside file, so a replace that followed the link would succeed and
  // show up in the last check of this test.
  EXPECT_EQ(call("workspace.replace", R"({"path":"escape","old_string":"secret","new_string":"x"})"),
            "path_outside_workspace: workspace symlink escapes the leased root");
  EXPECT_EQ(call("workspace.read_file", R"({"path":"escape"})"),
            "path_outside_workspace: workspace symlink escapes the leased root");
  EXPECT_EQ(call("workspace.write_file", R"({"path":"new/dir/file.txt","content":"x"})"),
            "path_unavailable: workspace destination parent does not exist");
  // The JSON decoder already replaces invalid UTF-8, so only a direct call can carry it.
  auto invalid = executor_->writeFile({"bad.txt", "\xff"});
  // An ASSERT, because the lines after it read error(), which is only there when the call failed.
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Code + ": " + invalid.error().Message,
            "content_invalid: workspace content must be valid UTF-8 text");
  EXPECT_FALSE(fs::exists(ws("bad.txt")));
  EXPECT_EQ(testkit::readFile(dir_.join("outside/secret")), "secret needle\n");
}

// Ties sha256 to the plain content bytes, with no path or length mixed in.
TEST_F(FileTools, SHA256OfTheWrittenContent) {
  // sha256("abc"), a published test vector.
  EXPECT_EQ(
      call("workspace.write_file", R"({"path":"abc.txt","content":"abc"})"),
      R"({"bytes_written":3,"path":"abc.txt","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
}

TEST_F(FileTools, ReplaceRules) {
  // after is compared for refused rows too, where it equals content: a refused replace must leave
  // the file as it was.
  struct Row {
    const char* name;
    std::string content, arguments, want, after;
  };
  // An old_string that occurs twice is normally refused, but rows two and three are answered: when
  // the strings differ only by a final line feed, the last occurrence is taken, so "x\nx" becomes
  // "x\nx\n" and "y\ny\n" becomes "y\ny". In the last row "aa" fits "aaa" at offsets 0 and 1, but
  // overlapping fits count once, so the result is "ba".
  const std::vector<Row> rows = {
      {"unique", "a b c", R"({"old_string":"b","new_string":"B"})", R"({"bytes":5,"path":"f.txt","replaced":1})",
       "a B c"},
      {"append final line feed", "x\nx", R"({"old_string":"x","new_string":"x\n"})",
       R"({"bytes":4,"path":"f.txt","replaced":1})", "x\nx\n"},
      {"drop final line feed", "y\ny\n", R"({"old_string":"y\n","new_string":"y"})",
       R"({"bytes":3,"path":"f.txt","replaced":1})", "y\ny"},
      {"ambiguous", "x\nx", R"({"old_string":"x","new_string":"z"})",
       "replace_ambiguous: workspace replace old_string occurs 2 times; extend it until it is unique", "x\nx"},
      {"not found", "abc", R"({"old_string":"q","new_string":"z"})",
       "replace_not_found: workspace replace old_string was not found", "abc"},
      {"empty old", "abc", R"({"old_string":"","new_string":"z"})",
       "old_string_invalid: workspace replace old_string must not be empty", "abc"},
      {"identical", "abc", R"({"old_string":"a","new_string":"a"})",
       "replace_noop: workspace replace old_string and new_string are identical", "abc"},
      {"non-overlapping count", "aaa", R"({"old_string":"aa","new_string":"b"})",
       R"({"bytes":2,"path":"f.txt","replaced":1})", "ba"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    file("f.txt", row.content);
    std::string arguments = row.arguments;
    // Position 1 is just after the opening brace. The inserted text ends in a comma, so a row's
    // arguments must hold at least one member.
    arguments.insert(1, R"("path":"f.txt",)");
    EXPECT_EQ(call("workspace.replace", arguments), row.want);
    EXPECT_EQ(testkit::readFile(ws("f.txt")), row.after);
  }
}

TEST_F(FileTools, ListingsLeaveOutPrivateAndSkippedNamesAtTheTopOnly) {
  // These first four names are skipped at the top level, while src/node_modules further down is
  // listed like any other directory.
  file(".git/config", "x");
  file(".talvendo", "x");
  file(".venv/bin/python", "x");
  file("node_modules/pkg/index.js", "x");
  file("src/node_modules/x.js", "12345");
  file("src/main.cpp", "int main() {}\n");
  file("manual/page.txt", "page");
  fs::create_symlink("manual", ws("docs"));
  fs::create_symlink(dir_.join("outside"), ws("out"));

  // A missing path and an empty one both mean the workspace root. The read tool, in contrast,
  // refuses an empty path.
  EXPECT_EQ(call("workspace.list_files", "{}"), call("workspace.list_files", R"({"path":""})"));
  EXPECT_EQ(
      call("workspace.list_files", R"({"recursive":true})"),
      R"({"count":8,"entries":[{"path":"docs","type":"symlink"},{"path":"manual","type":"directory"},)"
      R"({"path":"manual/page.txt","type":"file","size":4},{"path":"out","type":"symlink"},)"
      R"({"path":"src","type":"directory"},{"path":"src/main.cpp","type":"file","size":14},)"
      R"({"path":"src/node_modules","type":"directory"},{"path":"src/node_modules/x.js","type":"file","size":5}],"path":"."})");
  // Links are listed as links and not entered: there is no docs/page.txt, even in the recursive
  // listing above.
  const std::string flatRoot = call("workspace.list_files", R"({"path":"."})");
  EXPECT_EQ(flatRoot, R"({"count":4,"entries":[{"path":"docs","type":"symlink"},{"path":"manual","type":"directory"},)"
                      R"({"path":"out","type":"symlink"},{"path":"src","type":"directory"}],"path":"."})");
  // A recursive listing of a subdirectory begins with that directory itself, which makes the count
  // 4 here; the root's listing has no such entry for itself.
  EXPECT_EQ(
      call("workspace.list_files", R"({"path":"src","recursive":true})"),
      R"({"count":4,"entries":[{"path":"src","type":"directory"},{"path":"src/main.cpp","type":"file","size":14},)"
      R"({"path":"src/node_modules","type":"directory"},{"path":"src/node_modules/x.js","type":"file","size":5}],"path":"src"})");
  // Naming a link that stays inside does follow it. The entries carry the real path,
  // manual/page.txt, while the outer path repeats what was asked.
  EXPECT_EQ(call("workspace.list_files", R"({"path":"docs"})"),
            R"({"count":1,"entries":[{"path":"manual/page.txt","type":"file","size":4}],"path":"docs"})");
  // Naming a skipped directory outright gives an empty listing, not an error.
  EXPECT_EQ(call("workspace.list_files", R"({"path":"node_modules","recursive":true})"),
            R"({"count":0,"entries":[],"path":"node_modules"})");
  EXPECT_EQ(call("workspace.list_files", R"({"path":"out"})"),
            "path_outside_workspace: workspace symlink escapes the leased root");
  EXPECT_EQ(call("workspace.list_files", R"({"path":"src/main.cpp"})"),
            "path_invalid: workspace list path must be a directory");
}

// A FIFO or a socket is no file the tools can read: listings leave it out
// (the count too) rather than call it a file.
TEST_F(FileTools, ListingsLeaveOutFifosAndSockets) {
  file("d/a.txt", "a");
  ASSERT_EQ(::mkfifo(ws("d/pipe").c_str(), 0644), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address supplies the terminating NUL, since std::string::copy writes none. That is
  // why the length check below is strict: one byte has to stay free.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = ws("d/socket");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  // bind is what creates the socket's name in the directory; nothing needs to listen or connect.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The shared tail of both answers. The recursive one has d itself in front, hence a count of 2
  // against 1.
  const std::string only = R"({"path":"d/a.txt","type":"file","size":1}],"path":"d"})";
  EXPECT_EQ(call("workspace.list_files", R"({"path":"d"})"), R"({"count":1,"entries":[)" + only);
  EXPECT_EQ(call("workspace.list_files", R"({"path":"d","recursive":true})"),
            R"({"count":2,"entries":[{"path":"d","type":"directory"},)" + only);
  ::close(listener);
}

// Exactly 3 entries pass. A fourth fails the whole call instead of shortening the list, unlike
// search, which stops at its limit and sets truncated.
TEST_F(FileTools, ListingBound) {
  rebuild([](auto& p) { p.MaxDirectoryEntries = 3; });
  file("d/a", "");
  file("d/b", "");
  file("d/c", "");
  EXPECT_EQ(call("workspace.list_files", R"({"path":"d"})").substr(0, 11), R"({"count":3,)");
  file("d/e", "");
  EXPECT_EQ(call("workspace.list_files", R"({"path":"d"})"),
            "directory_limit_exceeded: workspace listing exceeded its entry limit");
}

TEST_F(FileTools, Search) {
  file("a.txt", "one needle\r\nneedle two needle\nnone\n");
  file("node_modules/x.js", "needle\n");
  // 699 characters come first, so the match is at column 700. The reported text is cut to 500
  // characters, so it ends before the match itself.
  file("long.txt", std::string(699, 'x') + "needle" + std::string(195, 'y') + "\n");
  fs::create_symlink(dir_.join("outside/secret"), ws("secret-link"));

  EXPECT_EQ(
      call("workspace.search", R"({"query":"needle","path":"a.txt"})"),
      R"({"count":2,"matches":[{"path":"a.txt","line":1,"column":5,"text":"one needle"},)"
      R"({"path":"a.txt","line":2,"column":1,"text":"needle two needle"}],"max_matches":200,"query":"needle","truncated":false})");
  // a.txt fills the limit of 2, and truncated is true because long.txt would have given a third
  // match.
  EXPECT_EQ(
      call("workspace.search", R"({"query":"needle","max_matches":2})"),
      R"({"count":2,"matches":[{"path":"a.txt","line":1,"column":5,"text":"one needle"},)"
      R"({"path":"a.txt","line":2,"column":1,"text":"needle two needle"}],"max_matches":2,"query":"needle","truncated":true})");
  // A request for 500 is lowered to 200, and the answer states the limit that was used.
  const std::string all = call("workspace.search", R"({"query":"needle","max_matches":500})");
  EXPECT_NE(all.find(R"("max_matches":200)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"path":"long.txt","line":1,"column":700,"text":")" + std::string(500, 'x') + "\"}"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("node_modules"), std::string::npos) << all;
  // Covers both the outside file's content and the link's name, secret-link.
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  // This text does occur in a.txt, across a line end. Matching goes line by line, so the query is
  // accepted but finds nothing.
  EXPECT_EQ(call("workspace.search", R"({"query":"needle\nnone"})"),
            R"({"count":0,"matches":[],"max_matches":200,"query":"needle\nnone","truncated":false})");
  EXPECT_EQ(call("workspace.search", R"({"query":""})"),
            "query_invalid: workspace search query must be bounded UTF-8 text");
  EXPECT_EQ(call("workspace.search", R"({"query":"x","max_matches":0})"),
            "max_matches_invalid: workspace search max_matches must be at least 1");
}

// A directory chain far deeper than any stack frame budget or descriptor
// limit: the walk needs neither per level. Runs on a small thread stack
// under a low descriptor limit, as a crash there once took the runner down.
TEST_F(FileTools, DeepChainsAreWalkedWithoutStackOrDescriptorsPerLevel) {
  // 3000 levels of "d/" make a relative path of 6000 bytes, above Linux's PATH_MAX of 4096, so the
  // bottom file cannot be opened by its path in one call.
  constexpr int kDepth = 3000;
  // These sort before and after "d", so finding both shows that the walk entered the chain and
  // carried on after coming back up.
  file("a-first.txt", "top needle\n");
  file("z-last.txt", "last needle\n");
  ASSERT_NO_FATAL_FAILURE(testkit::buildDeepChain(ws(""), kDepth, "d", [](int dir, int level) {
    // Past the kernel's path length, with siblings after the way down.
    if (level == 1500) {
      ASSERT_EQ(::mkdirat(dir, "e", 0755), 0);
      base::UniqueFd sibling(::openat(dir, "e", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      testkit::writeFileAt(sibling.get(), "mid.txt", "mid needle\n");
    }
    if (level == kDepth) testkit::writeFileAt(dir, "bottom.txt", "deep needle\n");
  }));
  std::string searched;
  // The join inside makes searched ready to read afterwards. A failed ASSERT in here leaves only
  // the lambda; searched then stays empty and the checks below fail.
  runOnSmallStack([&] {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit is lowered, so it can be raised again without privileges. It applies to
    // the whole process, so it must be restored before other tests run.
    struct rlimit low = saved;
    low.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    searched = call("workspace.search", R"({"query":"needle"})");
    ::setrlimit(RLIMIT_NOFILE, &saved);
  });
  std::string deep;
  for (int level = 0; level < kDepth; ++level) deep += "d/";
  // The first 3000 characters are 1500 levels of "d/", the directory in which the callback made
  // "e".
  const std::string mid = deep.substr(0, 2 * 1500) + "e/mid.txt";
  EXPECT_NE(searched.find(R"({"path":"a-first.txt","line":1,"column":5,"text":"top needle"})"), std::string::npos);
  EXPECT_NE(searched.find(R"("path":")" + deep + "bottom.txt\""), std::string::npos);
  EXPECT_NE(searched.find(R"("path":")" + mid + "\""), std::string::npos);
  EXPECT_NE(searched.find(R"({"path":"z-last.txt","line":1,"column":6,"text":"last needle"})"), std::string::npos);
  // Four matches: first, bottom, mid and last. The message is cut because the answer contains
  // paths of thousands of characters.
  EXPECT_NE(searched.find(R"("count":4)"), std::string::npos) << searched.substr(0, 200);
}

}  // namespace

namespace {

// A command the agent controls swaps a workspace directory with a link to a
// directory outside, over and over, while the file tools run beside it:
// whichever side of a swap a call lands on, nothing outside is ever read,
// listed, searched or written.
TEST_F(FileTools, ASwapLoopNeverLetsAToolReachOutside) {
  // The outside directory has a file called secret too, so dir/secret exists on both sides of a
  // swap and only its content tells which one was reached.
  file("dir/secret", "inside needle\n");
  // The name would give away a listing of the outside, the content a search of it.
  testkit::writeFile(dir_.join("outside/elsewhere-only.txt"), "elsewhere needle\n");
  fs::create_directory_symlink(dir_.join("outside"), ws("dir-link"));
  // Taken once the outside is complete and before the swapping starts, so any later difference
  // comes from the loop.
  const auto outsideBefore = testkit::snapshotTree(dir_.join("outside"));
  const base::UniqueFd root(::open(ws("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);

  std::atomic<bool> stop = false;
  std::atomic<int> swaps = 0;
  // Nothing between here and join() may return early, as an ASSERT would: destroying a thread that
  // was not joined ends the process.
  std::thread swapper([&] {
    while (!stop) {
      // RENAME_EXCHANGE swaps the two names in one step, so "dir" exists at every moment, as
      // either the directory or the link.
      if (::renameat2(root.get(), "dir", root.get(), "dir-link", RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int answered = 0;
  std::string leak;
  for (int i = 0; i < 2000 && leak.empty(); ++i) {
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"workspace.read_file", R"({"path":"dir/secret"})"},
        {"workspace.list_files", R"({"path":"dir"})"},
        {"workspace.search", R"({"query":"needle","path":"dir"})"},
        {"workspace.write_file", R"({"path":"dir/secret","content":")" + std::to_string(i) + R"( needle\n"})"},
        {"workspace.replace", R"({"path":"dir/secret","old_string":"needle","new_string":"needle"})"},
    };
    for (const auto& [tool, arguments] : calls) {
      const std::string answer = call(tool, arguments);
      // A path_ error is a proper answer when a call meets the link. Anything else counts as
      // answered, other error codes included.
      if (!answer.starts_with("path_")) ++answered;
      // Looks for "secret needle" and not "secret", which is part of the inside file's own path.
      // The inside file holds "inside needle" or a number before "needle", so neither text can
      // come from there.
      if (answer.find("secret needle") != std::string::npos || answer.find("elsewhere") != std::string::npos) {
        leak = tool + ": " + answer;
      }
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leak, "");
  // This check and the next keep the test from passing without proof: swaps must have happened,
  // and some calls must have got past the path checks.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(answered, 0) << "every call was refused; the loop showed nothing";
  // Catches writes to the outside, which the answers alone might not show.
  EXPECT_EQ(testkit::snapshotTree(dir_.join("outside")), outsideBefore);
}

}  // namespace
