// The delivery clean-up and repository-credential operations of the control
// plane, on the loopback workflow API fake: tasks offered per owner are
// handed to the next claim of that owner and answered back exactly as the
// runner reports them; completions can be refused; credentials are scripted.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/workflow_api.h"

namespace fakes {

class FakeCleanupControlPlane {
 public:
  explicit FakeCleanupControlPlane(FakeWorkflowAPI& api);

  // A task (the record's JSON, without claim fields) for the next claim of
  // its owner.
  void offer(Json task);
  // The next n completions fail at the control plane.
  void refuseCompletions(int n);
  // What the cleanup credential lease answers; also records the leases.
  void leaseCleanupCredential(Json credential);
  // What the repository credential lease answers (a failed run when null).
  void leaseRepositoryCredential(Json credential);

  // The initial data of each call, in order.
  std::vector<Json> claims() const { return calls("ticket.software-delivery.cleanup-claim-next"); }
  std::vector<Json> completions() const { return calls("ticket.software-delivery.cleanup-complete"); }
  std::vector<Json> failures() const { return calls("ticket.software-delivery.cleanup-fail"); }
  std::vector<Json> cleanupLeases() const { return calls("github.git.cleanup-credential-lease"); }
  std::vector<Json> repositoryLeases() const { return calls("github.git.repository-credential-lease"); }

 private:
  std::vector<Json> calls(const std::string& type) const;
  std::vector<FakeState> claim(const Json& in);
  std::vector<FakeState> complete(const Json& in);
  std::vector<FakeState> fail(const Json& in);

  FakeWorkflowAPI& api_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Json>> offered_;  // by owner
  std::map<std::string, Json> claimed_;              // by task UUID
  int refusals_ = 0;
  int claimCount_ = 0;
};

}  // namespace fakes
