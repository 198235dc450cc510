DROP TABLE IF EXISTS user_oauth2_credential;
DROP TABLE IF EXISTS user_auth_provider_authorization_request;
DROP TABLE IF EXISTS user_auth_provider_connection;
DROP TABLE IF EXISTS users;
