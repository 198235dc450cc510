ALTER TABLE users DROP COLUMN customer_id;
ALTER TABLE tool_execution DROP COLUMN customer_id;
