// Starts an OAuth2 mock server on a free loopback port and prints the port on its own line.
// Replies are shaped per client id so that one server can play several providers:
//   "nested-client"  the token reply is wrapped in {"data": {...}} (read through a response map)
//   "short-lived-client"  access tokens are "short-1", "short-2", ... (one number per token
//                    issued, by code or by refresh) and expire after 15 seconds, so a test sees
//                    how many refreshes happened from the token a tool receives
// User info answers {"sub", "email"}; introspection answers the token's scopes and an absolute
// expiry one hour ahead.
import { OAuth2Server } from 'oauth2-mock-server';

const server = new OAuth2Server();
await server.issuer.keys.generate('RS256');

const clientOf = (req) => {
  const header = req.headers.authorization || '';
  if (header.startsWith('Basic ')) {
    const decoded = Buffer.from(header.slice(6), 'base64').toString();
    return decodeURIComponent(decoded.split(':')[0]);
  }
  return req.body?.client_id;
};

let shortLivedIssued = 0;
server.service.on('beforeResponse', (response, req) => {
  const client = clientOf(req);
  if (client === 'nested-client') response.body = { ok: true, data: response.body };
  if (client === 'short-lived-client' && response.statusCode === 200) {
    shortLivedIssued += 1;
    response.body.access_token = `short-${shortLivedIssued}`;
    response.body.expires_in = 15;
  }
});
server.service.on('beforeUserinfo', (response) => {
  response.body = { sub: 'johndoe', email: 'johndoe@example.test' };
});
server.service.on('beforeIntrospect', (response) => {
  response.body = {
    active: true,
    scope: 'read write',
    exp: Math.floor(Date.now() / 1000) + 3600,
  };
});

await server.start(0, '127.0.0.1');
console.log(server.address().port);
const stop = async () => {
  await server.stop();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
