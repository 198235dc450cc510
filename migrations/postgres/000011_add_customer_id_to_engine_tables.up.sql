ALTER TABLE users ADD COLUMN customer_id TEXT;
UPDATE users SET customer_id = 'missing';
ALTER TABLE users ALTER COLUMN customer_id SET NOT NULL;

ALTER TABLE tool_execution ADD COLUMN customer_id TEXT;
UPDATE tool_execution SET customer_id = 'missing';
ALTER TABLE tool_execution ALTER COLUMN customer_id SET NOT NULL;
