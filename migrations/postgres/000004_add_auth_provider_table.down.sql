DROP TRIGGER IF EXISTS update_auth_provider_updated_at ON auth_provider;
DROP TABLE IF EXISTS auth_provider;
DROP FUNCTION IF EXISTS update_updated_at_column();
