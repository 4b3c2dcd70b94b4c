// A stand-in agent runtime for the end-to-end runs of `runner serve`.
#pragma once

namespace e2e {

// Calls the tools of its plan (the file at its own path plus ".plan") in
// order over the local tool socket, one connection each, and appends every
// answer to its path plus ".answers" (to standard error where its directory
// is read-only, as a sandboxed runtime's is); a step "sleep" waits its
// "seconds". A step with "fire" does not wait for its answer: once the file
// it names exists, the agent exits at once.
inline constexpr const char* kToolAgent = R"(#!/usr/bin/python3
import json, os, socket, sys, time
plan = json.load(open(sys.argv[0] + ".plan"))
try:
    answers = open(sys.argv[0] + ".answers", "a")
    open(sys.argv[0] + ".pid", "w").write(str(os.getpid()))
except OSError:
    answers = sys.stderr
for i, step in enumerate(plan):
    if step["tool"] == "sleep":
        time.sleep(step["seconds"])
        continue
    s = socket.socket(socket.AF_UNIX)
    s.connect(os.environ["QUARNEL_RUNNER_LOCAL_TOOL_SOCKET"])
    s.sendall((json.dumps({"protocol_version": os.environ["QUARNEL_RUNNER_LOCAL_TOOL_PROTOCOL"],
                           "request_id": "request-%d" % i,
                           "authorization": os.environ["QUARNEL_RUNNER_LOCAL_TOOL_TOKEN"],
                           "tool_name": step["tool"], "arguments": step["arguments"]}) + "\n").encode())
    if "fire" in step:
        while not os.path.exists(step["fire"]):
            time.sleep(0.01)
        os._exit(0)
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    answers.write(data.decode())
    answers.flush()
)";

}  // namespace e2e
