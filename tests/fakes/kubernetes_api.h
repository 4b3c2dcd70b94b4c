// A loopback HTTPS fake of the in-cluster Kubernetes API for the
// verification Pod: its own test certificate authority and service-account
// token in files, scripted Pod phases, log and delete answers, and a record
// of every request.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fakes {

struct KubernetesRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string contentType;
  std::string authorization;
  std::string body;
};

class FakeKubernetes {
 public:
  // Writes a token into dir (which must outlive the fake) and starts
  // serving on 127.0.0.1 with the process's test authority.
  explicit FakeKubernetes(const std::string& dir);
  ~FakeKubernetes();
  FakeKubernetes(const FakeKubernetes&) = delete;
  FakeKubernetes& operator=(const FakeKubernetes&) = delete;

  std::string baseURL() const;  // "https://127.0.0.1:<port>"
  int port() const;
  const std::string& caPath() const;
  const std::string& tokenPath() const;
  std::string token() const;

  // Each read of the Pod answers the next phase; the last one repeats. An
  // empty list answers "Pending" forever.
  void setPodPhases(std::vector<std::string> phases);
  void setPodUID(std::string uid);
  // The container statuses' imageIDs.
  void setImageIDs(std::vector<std::string> imageIDs);
  void setLog(std::string log, int status = 200);
  void setDeleteStatus(int status);
  void setApplyStatus(int status);
  // Answers every request with this status and body when not zero.
  void setRawPodBody(std::string body);

  std::vector<KubernetesRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
