// The workflow control plane over a loopback workflow API, as the runner
// builds it, and a key-order-free form of JSON for comparing what it sent.
#pragma once

#include <string>

#include "base/json.h"
#include "fakes/workflow_api.h"
#include "runner/controlplane/adapter.h"
#include "workflowapi/client.h"

namespace controlplane_fixture {

struct Adapter {
  fakes::FakeWorkflowAPI api;
  runner::controlplane::WorkflowControlPlane cp{
      runner::controlplane::wrapWorkflowClient(workflowapi::Client::NewClient(api.url(), "cp-token"))};
};

inline std::string sorted(const fakes::Json& v) {
  return base::json::canonical(v, base::json::ObjectKeys::Sorted).value();
}

}  // namespace controlplane_fixture
