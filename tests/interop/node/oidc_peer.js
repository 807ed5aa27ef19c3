// OAuth 2.0 peers for the OAuth interop tests, on 127.0.0.1 only.
//
//   node oidc_peer.js provider --cert F --key F [--access-ttl S] [--secret S]
//       oidc-provider over HTTPS on an ephemeral port; prints "LISTENING <port>" when ready.
//       Clients: "cc-client" (client credentials) and "code-client" (authorization code with PKCE
//       required, refresh tokens), both with the secret given (client_secret_post), the code
//       client registered for any http://127.0.0.1 loopback redirect (RFC 8252).
//       Dev interactions: any login with any password signs in.
//   node oidc_peer.js browser URL [--login L] [--password P] [--fields user,pass]
//       headless Chromium plays the user: opens URL, fills the sign-in form (oidc-provider's by
//       default, or the one whose fields are named by --fields), presses submit, answers a consent
//       page if one comes, and follows the redirects to the end; prints "FINAL <url>" and
//       "BODY <text>" of the last page; with --then URL it opens that URL afterwards in the same
//       browser (its cookies kept) and prints "THEN <text>".
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const https = require('https');

function parse(argv) {
  const o = { mode: argv[0], positional: [] };
  for (let i = 1; i < argv.length; i++) {
    const a = argv[i];
    if (a.startsWith('--')) o[a.slice(2)] = argv[++i];
    else o.positional.push(a);
  }
  return o;
}

async function provider(o) {
  const { default: Provider } = await import('oidc-provider');
  const secret = o.secret || 'peer-secret';
  const accessTTL = Number(o['access-ttl'] || 3600);
  const server = https.createServer({ key: fs.readFileSync(o.key), cert: fs.readFileSync(o.cert) });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const oidc = new Provider(`https://127.0.0.1:${port}`, {
    clients: [
      { client_id: 'cc-client', client_secret: secret, grant_types: ['client_credentials'], redirect_uris: [],
        response_types: [], token_endpoint_auth_method: 'client_secret_post' },
      { client_id: 'code-client', client_secret: secret, application_type: 'native',
        grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'],
        redirect_uris: ['http://127.0.0.1', 'http://127.0.0.1/'], token_endpoint_auth_method: 'client_secret_post' },
    ],
    features: { clientCredentials: { enabled: true }, devInteractions: { enabled: true } },
    pkce: { required: () => true },
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    ttl: { AccessToken: accessTTL, ClientCredentials: accessTTL },
    cookies: { keys: ['test-cookie-key-not-secret'] },
    // Any login is an account; the consent step is granted on the spot.
    findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
    loadExistingGrant: async (ctx) => {
      const grant = new ctx.oidc.provider.Grant({ clientId: ctx.oidc.client.clientId, accountId: ctx.oidc.session.accountId });
      grant.addOIDCScope(ctx.oidc.requestParamScopes ? [...ctx.oidc.requestParamScopes].join(' ') : 'openid');
      await grant.save();
      return grant;
    },
  });
  oidc.proxy = false;
  server.on('request', oidc.callback());
  console.log(`LISTENING ${port}`);
}

async function browser(o) {
  const puppeteer = require('puppeteer-core');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${dataDir}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const b = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args,
    acceptInsecureCerts: true });
  const timer = setTimeout(() => { console.log('RESULT timeout'); process.exit(2); }, 30000);
  try {
    const page = await b.newPage();
    await page.goto(o.positional[0], { waitUntil: 'domcontentloaded' });
    const [userField, passField] = (o.fields || 'login,password').split(',');
    await page.waitForSelector(`input[name="${userField}"]`, { timeout: 10000 });
    await page.type(`input[name="${userField}"]`, o.login || 'alice');
    await page.type(`input[name="${passField}"]`, o.password || 'wonderland');
    await Promise.all([page.waitForNavigation({ waitUntil: 'domcontentloaded' }).catch(() => {}),
      page.click('button[type="submit"], input[type="submit"]')]);
    // oidc-provider may still ask for consent.
    for (let i = 0; i < 3; i++) {
      const consent = await page.$('form input[name="prompt"][value="consent"]');
      if (!consent) break;
      await Promise.all([page.waitForNavigation({ waitUntil: 'domcontentloaded' }).catch(() => {}),
        page.click('button[type="submit"]')]);
    }
    const body = await page.evaluate(() => document.body ? document.body.innerText : '');
    console.log(`FINAL ${page.url()}`);
    console.log(`BODY ${body.replace(/\s+/g, ' ')}`);
    if (o.then) {
      await page.goto(o.then, { waitUntil: 'domcontentloaded' });
      const then = await page.evaluate(() => document.body ? document.body.innerText : '');
      console.log(`THEN ${then.replace(/\s+/g, ' ')}`);
    }
  } finally {
    clearTimeout(timer);
    await b.close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}

const o = parse(process.argv.slice(2));
const run = o.mode === 'provider' ? provider : o.mode === 'browser' ? browser : null;
if (!run) { console.error('usage: oidc_peer.js provider|browser ...'); process.exit(64); }
run(o).catch((e) => { console.error(e && e.stack || e); process.exit(1); });
