-- A runner state database as the fourth schema version wrote it: everything
-- but the validation evidence of assignments.
CREATE TABLE schema_meta (
  version INTEGER NOT NULL
);
INSERT INTO schema_meta (version) VALUES (4);
CREATE TABLE runner_meta (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  executor_key TEXT NOT NULL,
  organization_uuid TEXT,
  runner_group_uuid TEXT,
  runner_instance_uuid TEXT,
  drain_requested INTEGER NOT NULL DEFAULT 0,
  drain_reason TEXT,
  control_token TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE repositories (
  repository_uuid TEXT PRIMARY KEY,
  canonical_path TEXT NOT NULL UNIQUE,
  repository_fingerprint TEXT NOT NULL,
  delivery_binding_key TEXT,
  delivery_remote TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE assignments (
  runner_execution_uuid TEXT PRIMARY KEY,
  worktree_uuid TEXT NOT NULL UNIQUE,
  repository_uuid TEXT NOT NULL,
  assignment_json BLOB NOT NULL,
  local_phase TEXT NOT NULL,
  worktree_path TEXT,
  head_oid TEXT,
  observation_sequence INTEGER NOT NULL DEFAULT 0,
  terminal_acknowledged INTEGER NOT NULL DEFAULT 0,
  cleanup_state TEXT NOT NULL DEFAULT 'retained',
  last_error_code TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  runner_execution_uuid TEXT NOT NULL,
  kind TEXT NOT NULL,
  idempotency_key TEXT NOT NULL UNIQUE,
  payload_json BLOB NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  acknowledged_at TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (runner_execution_uuid) REFERENCES assignments (runner_execution_uuid)
);
CREATE INDEX ix_outbox_pending ON outbox (acknowledged_at, id);
CREATE INDEX ix_assignments_recovery ON assignments (terminal_acknowledged, local_phase, updated_at);

INSERT INTO runner_meta (singleton, executor_key, organization_uuid, runner_group_uuid, runner_instance_uuid,
  drain_requested, drain_reason, control_token, updated_at)
VALUES (1, 'executor-old', 'org-1', 'group-1', 'instance-1', 1, 'maintenance', 'token-old', '2025-03-01T10:00:00Z');

INSERT INTO repositories VALUES
  ('repo-a', '/srv/clones/a', 'fingerprint-a', 'binding-a', 'origin', '2025-03-01T10:00:00Z', '2025-03-01T10:00:00Z'),
  ('repo-b', '/srv/clones/b', 'fingerprint-b', NULL, NULL, '2025-03-01T10:00:01.25Z', '2025-03-01T10:00:01.25Z');

INSERT INTO assignments (runner_execution_uuid, worktree_uuid, repository_uuid, assignment_json, local_phase,
  worktree_path, head_oid, observation_sequence, terminal_acknowledged, cleanup_state, last_error_code, updated_at)
VALUES ('exec-old', 'worktree-old', 'repo-a', CAST('{"protocol_version":"v2","runtime_profile":"workspace-probe-v1","organization_uuid":"org-1","runner_group_uuid":"group-1","runner_instance_uuid":"instance-1","runner_execution_uuid":"exec-old","workspace_lease_uuid":"lease-old","actor_uuid":"actor-1","agent_session_uuid":"session-1","ticket_uuid":"ticket-1","ticket_git_work_uuid":"work-old","repository_uuid":"repo-a","worktree_uuid":"worktree-old","branch_ref":"refs/heads/work","target_ref":"refs/heads/main","base_oid":"1111111111111111111111111111111111111111","timings":{"heartbeat_interval_seconds":30,"lease_timeout_seconds":90}}' AS BLOB),
  'running', '/srv/worktrees/old', '2222222222222222222222222222222222222222', 1, 0, 'retained', NULL,
  '2025-03-01T10:05:00Z');

INSERT INTO outbox (runner_execution_uuid, kind, idempotency_key, payload_json, attempts, acknowledged_at, created_at)
VALUES
  ('exec-old', 'git_observation', 'key-old-1', CAST('{"work_uuid":"work-old","sequence":1,"idempotency_key":"key-old-1","ref_name":"refs/heads/work","dirty":false,"source":"sabrel"}' AS BLOB), 0, '2025-03-01T10:04:00Z', '2025-03-01T10:03:00Z'),
  ('exec-old', 'execution_completion', 'key-old-2', CAST('{"runner_instance_uuid":"instance-1","runner_execution_uuid":"exec-old","workspace_lease_uuid":"lease-old","outcome":"completed"}' AS BLOB), 3, NULL, '2025-03-01T10:06:00Z');
