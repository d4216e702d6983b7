// The page side of the shell benchmark: sequential command round trips of two kinds, then
// counting events, reporting each thousand.
const vyr = window.webkit.messageHandlers.vyr;
let received = 0;
window.__vyrReceive = () => {
  received += 1;
  if (received % 1000 === 0) vyr.postMessage({ cmd: 'count', args: { received } });
};

async function roundTrips(cmd, n) {
  const t = performance.now();
  for (let i = 0; i < n; i++) await vyr.postMessage({ cmd, args: { i } });
  return performance.now() - t;
}

(async () => {
  const n = 3000;
  await roundTrips('bare', 300);
  await roundTrips('list_lan_ips', 300);
  const result = { n, bare: [], dispatched: [] };
  for (let round = 0; round < 3; round++) {
    result.bare.push(await roundTrips('bare', n));
    result.dispatched.push(await roundTrips('list_lan_ips', n));
  }
  await vyr.postMessage({ cmd: 'round-trips', args: result });
  await vyr.postMessage({ ready: true });
})();
