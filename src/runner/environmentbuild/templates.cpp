/*
 * Holds three Dockerfiles as string pieces and joins them on first use. Each text is a
 * language-specific head with the dependency stage, the shared argument checks that open the
 * runtime stage, a COPY fragment that brings the dependencies in, and a shared finish that locks,
 * extends and verifies the image and exports its evidence. The pieces depend on each other through
 * stage names, paths and build arguments, so a rename in one must be carried through the others.
 * The bundle name is the only part filled in by the program; the rest varies through build
 * arguments.
 */
#include "runner/environmentbuild/templates.h"

#include <string>

namespace runner::environmentbuild {
namespace {

// The runtime stage is the same in every template but for the bundle name
// and what the Go one adds; BUNDLE is replaced where the text is assembled.
constexpr std::string_view kRuntimeChecks = R"tpl(FROM ${BASE_RUNNER_IMAGE} AS runtime
ARG BASE_RUNNER_IMAGE_DIGEST
ARG BASE_RUNTIME_MANIFEST_DIGEST
ARG AGENT_RUNNER_IMAGE_DIGEST
ARG PROFILE_ENVIRONMENT_ID
USER root
# Whole-value checks: a line-wise grep would pass a value with a valid first
# line, so the characters and the length are tested instead.
RUN set -eu; \
    for d in "$BASE_RUNNER_IMAGE_DIGEST" "$BASE_RUNTIME_MANIFEST_DIGEST" "$AGENT_RUNNER_IMAGE_DIGEST"; do \
      hex="${d#sha256:}"; \
      case "$d" in sha256:*) ;; *) echo "invalid digest argument" >&2; exit 1;; esac; \
      case "$hex" in *[!0123456789abcdef]*) echo "invalid digest argument" >&2; exit 1;; esac; \
      [ "${#hex}" -eq 64 ] || { echo "invalid digest argument" >&2; exit 1; }; \
    done; \
    id="$PROFILE_ENVIRONMENT_ID"; \
    case "$id" in [abcdefghijklmnopqrstuvwxyz0123456789]*) ;; *) echo "invalid environment id" >&2; exit 1;; esac; \
    case "$id" in *[!abcdefghijklmnopqrstuvwxyz0123456789._+-]*) echo "invalid environment id" >&2; exit 1;; esac; \
    [ "${#id}" -le 64 ] || { echo "invalid environment id" >&2; exit 1; }
)tpl";

// Order matters in this step. The lock and bundle manifest are copied to the evidence directory
// before the bundle may be deleted, because the evidence stage reads them from there. When extend
// reports a reused bundle, the new copy is made writable and removed, and the later directory test
// allows for that. Verification runs after this decision, so it sees the image as it will ship.
// The uid test backs the numeric USER line: the image would otherwise run as 1000 even if appuser
// had another uid. Executable files get mode 0555 and others 0444. The step has no network.
constexpr std::string_view kRuntimeFinish = R"tpl(COPY extend.json /opt/talvendo/profile/extend.json
RUN --network=none set -eu; \
    bundle=/opt/talvendo/dependencies/BUNDLE; \
    mkdir -p /opt/talvendo/environment && chmod 0755 /opt/talvendo/environment; \
    find "$bundle" -type d -exec chmod 0555 {} +; \
    find "$bundle" -type f -perm /111 -exec chmod 0555 {} +; \
    find "$bundle" -type f ! -perm /111 -exec chmod 0444 {} +; \
    mkdir -p /opt/talvendo/profile/evidence; \
    quarnel-sabrel runner environment extend --spec /opt/talvendo/profile/extend.json \
      --environment-id "$PROFILE_ENVIRONMENT_ID" \
      --base-manifest-digest "$BASE_RUNTIME_MANIFEST_DIGEST" \
      --agent-runner-image-digest "$AGENT_RUNNER_IMAGE_DIGEST" > /opt/talvendo/profile/extend-result.json; \
    cp "$bundle/repository-lock.json" "$bundle/bundle-manifest.json" /opt/talvendo/profile/evidence/; \
    if grep -Eq '"reused_dependency_bundle":[[:space:]]*true' /opt/talvendo/profile/extend-result.json; then \
      chmod -R u+w "$bundle"; rm -rf "$bundle"; \
    fi; \
    quarnel-sabrel runner environment verify --manifest /opt/talvendo/environment/manifest.json \
      --bundle-root /opt/talvendo/dependencies --agent-runner-image-digest "$AGENT_RUNNER_IMAGE_DIGEST"; \
    if [ -d "$bundle" ]; then chmod 0555 "$bundle"; fi; \
    chmod 0444 /opt/talvendo/profile/evidence/* /opt/talvendo/profile/extend-result.json; \
    chmod 0555 /opt/talvendo/profile/evidence /opt/talvendo/environment /opt/talvendo/profile; \
    test "$(id -u appuser)" = 1000 || { echo "appuser must have uid 1000" >&2; exit 1; }
# The kubelet decides runAsNonRoot from the image alone and cannot resolve a
# user name, so the user is numeric.
USER 1000

FROM scratch AS evidence
COPY --from=runtime /opt/talvendo/environment/manifest.json /runtime-manifest.json
COPY --from=runtime /opt/talvendo/profile/evidence/repository-lock.json /repository-lock.json
COPY --from=runtime /opt/talvendo/profile/evidence/bundle-manifest.json /bundle-manifest.json
)tpl";

// Arguments declared before the first FROM must be declared again inside a stage to be visible
// there. A changed PROFILE_BUILD_NONCE misses the layer cache, so the install really runs again.
// Secrets are mounted for that one step and do not enter a layer. pnpm records the time of its
// work in two files, which would make equal installs differ, so prunedAt is set from
// SOURCE_DATE_EPOCH (0 gives Thu, 01 Jan 1970 00:00:00 GMT) and lastValidatedTimestamp is set to
// 0. The install runs no package scripts and fails if the lockfile would need a change.
constexpr std::string_view kNodeHead = R"tpl(# syntax=docker/dockerfile:1
ARG BASE_RUNNER_IMAGE
ARG NODE_TOOLCHAIN_IMAGE
ARG BASE_RUNNER_IMAGE_DIGEST
ARG BASE_RUNTIME_MANIFEST_DIGEST
ARG AGENT_RUNNER_IMAGE_DIGEST
ARG PROFILE_ENVIRONMENT_ID
ARG PROFILE_BUILD_NONCE
ARG SOURCE_DATE_EPOCH=0
ARG NODE_VERSION
ARG PNPM_VERSION
ARG PNPM_SPEC

FROM --platform=$BUILDPLATFORM ${NODE_TOOLCHAIN_IMAGE} AS profile-build
ARG PROFILE_BUILD_NONCE
ARG SOURCE_DATE_EPOCH
ARG NODE_VERSION
ARG PNPM_VERSION
ARG PNPM_SPEC
ENV SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH} COREPACK_HOME=/tmp/talvendo-corepack
WORKDIR /profile
COPY --from=repository package.json pnpm-lock.yaml ./repository/
RUN --mount=type=secret,id=npmrc,target=/root/.npmrc,required=false \
    --mount=type=secret,id=package-registry-token,required=false \
    set -eu; \
    test -n "$PROFILE_BUILD_NONCE"; \
    test "$(node --version)" = "v$NODE_VERSION"; \
    if [ -s /run/secrets/package-registry-token ]; then \
      NODE_AUTH_TOKEN="$(tr -d '\r\n' < /run/secrets/package-registry-token)"; export NODE_AUTH_TOKEN; \
    fi; \
    corepack prepare "$PNPM_SPEC" --activate; \
    test "$(pnpm --version)" = "$PNPM_VERSION"; \
    cd repository; \
    pnpm install --frozen-lockfile --ignore-scripts; \
    mv node_modules ..; cd ..; \
    if [ -f node_modules/.modules.yaml ]; then \
      sed -i "s/^prunedAt:.*/prunedAt: $(date -u -d "@$SOURCE_DATE_EPOCH" '+%a, %d %b %Y %H:%M:%S GMT')/" node_modules/.modules.yaml; \
    fi; \
    if [ -f node_modules/.pnpm-workspace-state-v1.json ]; then \
      sed -i 's/"lastValidatedTimestamp": *[0-9]*/"lastValidatedTimestamp": 0/' node_modules/.pnpm-workspace-state-v1.json; \
    fi

)tpl";

// After the head, /profile holds node_modules and, beside it, repository with the two manifest
// files. The target directory must match the bundle name given to assemble in nodePnpmTemplate.
constexpr std::string_view kNodeCopy =
    "COPY --from=profile-build /profile/ /opt/talvendo/dependencies/repository-pnpm/\n";

// GOTOOLCHAIN=local keeps Go from fetching another toolchain when go.mod asks for one, and the
// version test pins the one in use. The module cache is written read-only, so the copy is made
// writable before sumdb is removed. The go-toolchain stage does not name the build platform,
// because its binaries ship in the image. Its grep status is caught so that set -e does not end
// the step: 0 means a key was found and fails, 1 means no match and passes, and a higher status
// means the search itself failed and also stops the build.
constexpr std::string_view kGoHead = R"tpl(# syntax=docker/dockerfile:1
ARG BASE_RUNNER_IMAGE
ARG GO_TOOLCHAIN_IMAGE
ARG BASE_RUNNER_IMAGE_DIGEST
ARG BASE_RUNTIME_MANIFEST_DIGEST
ARG AGENT_RUNNER_IMAGE_DIGEST
ARG PROFILE_ENVIRONMENT_ID
ARG PROFILE_BUILD_NONCE
ARG SOURCE_DATE_EPOCH=0
ARG GO_VERSION

FROM --platform=$BUILDPLATFORM ${GO_TOOLCHAIN_IMAGE} AS profile-build
ARG PROFILE_BUILD_NONCE
ARG SOURCE_DATE_EPOCH
ARG GO_VERSION
ENV SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH} GOENV=off GOTOOLCHAIN=local
WORKDIR /profile
COPY --from=repository go.mod go.sum ./repository/
# The checksum database's lookup records embed the log's signed tree head of
# the moment and made two builds differ; the coding child verifies from go.sum.
RUN set -eu; \
    test -n "$PROFILE_BUILD_NONCE"; \
    test "$(go env GOVERSION)" = "go$GO_VERSION"; \
    cd repository; \
    mkdir -p /tmp/talvendo-gomod; \
    GOMODCACHE=/tmp/talvendo-gomod go mod download all; \
    mkdir -p /profile/go/pkg; \
    cp -a /tmp/talvendo-gomod /profile/go/pkg/mod; \
    chmod -R u+w /profile/go/pkg/mod; \
    rm -rf /profile/go/pkg/mod/cache/download/sumdb

FROM ${GO_TOOLCHAIN_IMAGE} AS go-toolchain
ARG GO_VERSION
RUN set -eu; \
    test "$(go env GOVERSION)" = "go$GO_VERSION"; \
    root="$(go env GOROOT)"; \
    rm -f "$root/src/crypto/tls/testdata/example-key.pem" \
          "$root/src/crypto/x509/testdata/test-key.pem" \
          "$root/src/net/http/internal/testcert/testcert-key.pem"; \
    status=0; grep -rlE -- '-----BEGIN ([A-Z]+ )?PRIVATE KEY-----' "$root/src" || status=$?; \
    case "$status" in \
      0) echo "toolchain source still holds a private key" >&2; exit 1;; \
      1) ;; \
      *) echo "toolchain source could not be searched" >&2; exit 1;; \
    esac; \
    mkdir -p /toolchain && cp -a "$root" /toolchain/go

)tpl";

// The toolchain is placed inside the bundle directory, so the permission changes in the shared
// finish cover it too. The links put go and gofmt on the usual path. They need root, which the
// checks piece before this one has already selected.
constexpr std::string_view kGoCopy =
    "COPY --from=profile-build /profile/ /opt/talvendo/dependencies/repository-go-mod/\n"
    "COPY --from=go-toolchain /toolchain/go /opt/talvendo/dependencies/repository-go-mod/toolchain/go\n"
    "RUN ln -sf /opt/talvendo/dependencies/repository-go-mod/toolchain/go/bin/go /usr/local/bin/go && \\\n"
    "    ln -sf /opt/talvendo/dependencies/repository-go-mod/toolchain/go/bin/gofmt /usr/local/bin/gofmt\n";

constexpr std::string_view kPythonHead = R"tpl(# syntax=docker/dockerfile:1
ARG BASE_RUNNER_IMAGE
ARG PYTHON_TOOLCHAIN_IMAGE
ARG BASE_RUNNER_IMAGE_DIGEST
ARG BASE_RUNTIME_MANIFEST_DIGEST
ARG AGENT_RUNNER_IMAGE_DIGEST
ARG PROFILE_ENVIRONMENT_ID
ARG PROFILE_BUILD_NONCE
ARG SOURCE_DATE_EPOCH=0
ARG PYTHON_VERSION
ARG UV_VERSION

FROM --platform=$BUILDPLATFORM ${PYTHON_TOOLCHAIN_IMAGE} AS profile-build
ARG PROFILE_BUILD_NONCE
ARG SOURCE_DATE_EPOCH
ARG PYTHON_VERSION
ARG UV_VERSION
ENV SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH} PYTHONDONTWRITEBYTECODE=1 UV_CACHE_DIR=/tmp/talvendo-uv-cache \
    UV_PYTHON_DOWNLOADS=never UV_LINK_MODE=copy \
    TALVENDO_PYTHON_PREFIX=/opt/talvendo/dependencies/repository-python-uv/toolchain/python
WORKDIR /profile
COPY --from=repository pyproject.toml uv.lock ./
COPY --from=repository pyproject.toml uv.lock ./repository/
COPY --from=repository wheels ./wheels/
# The virtual environment records an absolute interpreter path, and the
# bundle inventory refuses links that leave the bundle: the interpreter
# lives inside the bundle.
RUN set -eu; \
    mkdir -p "$TALVENDO_PYTHON_PREFIX"; \
    cp -a /usr/local/. "$TALVENDO_PYTHON_PREFIX/"; \
    test "$("$TALVENDO_PYTHON_PREFIX/bin/python3" --version)" = "Python $PYTHON_VERSION"
RUN --mount=type=secret,id=netrc,target=/root/.netrc,required=false \
    --mount=type=secret,id=package-registry-token,required=false \
    set -eu; \
    test -n "$PROFILE_BUILD_NONCE"; \
    test "$("$TALVENDO_PYTHON_PREFIX/bin/python3" --version)" = "Python $PYTHON_VERSION"; \
    case "$(uv --version)" in "uv $UV_VERSION"*) ;; *) echo "uv version differs" >&2; exit 1;; esac; \
    if [ -s /run/secrets/package-registry-token ]; then \
      UV_INDEX_TOKEN="$(tr -d '\r\n' < /run/secrets/package-registry-token)"; export UV_INDEX_TOKEN; \
    fi; \
    uv sync --frozen --no-install-project --dev --python "$TALVENDO_PYTHON_PREFIX/bin/python3"; \
    find .venv "$TALVENDO_PYTHON_PREFIX" -name __pycache__ -type d -prune -exec rm -rf {} +; \
    find .venv -name uv_cache.json -type f -delete; \
    find .venv -name RECORD -type f -exec sed -i '/uv_cache\.json/d;/__pycache__/d' {} +; \
    for f in .venv/bin/*; do \
      if [ -f "$f" ] && head -n 1 "$f" | grep -q '^#!/profile/\.venv/'; then \
        sed -i '1s|^#!/profile/\.venv/|#!/opt/talvendo/dependencies/repository-python-uv/.venv/|' "$f"; \
      fi; \
    done; \
    mkdir -p /out/toolchain; mv .venv /out/.venv; mv repository /out/repository; \
    cp -a /opt/talvendo/dependencies/repository-python-uv/toolchain/python /out/toolchain/python

)tpl";

// Only /out is taken, so the wheels and the top-level manifest copies used by uv sync stay behind
// in the build stage.
constexpr std::string_view kPythonCopy =
    "COPY --from=profile-build /out/ /opt/talvendo/dependencies/repository-python-uv/\n";

// The COPY fragment has to sit between the two shared pieces: the checks open the runtime stage it
// belongs to, and the finish works on the files it brings in.
std::string assemble(std::string_view head, std::string_view copy, std::string_view bundle) {
  std::string finish(kRuntimeFinish);
  const std::string_view marker = "BUNDLE";
  // One occurrence is replaced, which is enough because the shell text names the bundle once and
  // then uses its own variable. If the marker were dropped from kRuntimeFinish, find would return
  // npos and replace would throw std::out_of_range.
  finish.replace(finish.find(marker), marker.size(), bundle);
  std::string text;
  text.append(head).append(kRuntimeChecks).append(copy).append(finish);
  return text;
}

}  // namespace

// The static is built once, on the first call, and its initialization is thread-safe. The returned
// view points into it, so it stays valid until static objects are destroyed at program exit.
std::string_view nodePnpmTemplate() {
  static const std::string text = assemble(kNodeHead, kNodeCopy, "repository-pnpm");
  return text;
}

// The bundle name must equal the directory in kGoCopy; otherwise the find commands in the finish
// meet a path that does not exist and the build stops.
std::string_view goModulesTemplate() {
  static const std::string text = assemble(kGoHead, kGoCopy, "repository-go-mod");
  return text;
}

std::string_view pythonUvTemplate() {
  static const std::string text = assemble(kPythonHead, kPythonCopy, "repository-python-uv");
  return text;
}

}  // namespace runner::environmentbuild
