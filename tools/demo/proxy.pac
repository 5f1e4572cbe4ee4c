// The demo's proxy auto-configuration with --proxy --pac: every URL goes
// through the run's tinyproxy (PROXY_ADDRESS), as a proxy for HTTPS.
function FindProxyForURL(url, host) {
  return "HTTPS PROXY_ADDRESS";
}
