DROP TABLE IF EXISTS tool_execution_attempt_output_requires_authz;
DROP TABLE IF EXISTS tool_execution_attempt_output_error;
DROP TABLE IF EXISTS tool_execution_attempt;
DROP TABLE IF EXISTS tool_execution;
