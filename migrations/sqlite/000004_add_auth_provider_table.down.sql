DROP TRIGGER IF EXISTS trig_auth_provider_updated_at;
DROP TABLE IF EXISTS auth_provider;
