// The window probe (VYR_WM_PROBE) as a test's eyes where no window manager runs: every line
// it reports ("map <id> <title>", "unmap <id>", "iconify <id>") lands in `events`, in order.
import { spawn } from 'node:child_process';

// Resolves once the probe listens; `stop()` ends it by its process id.
export async function startWindowProbe({ timeoutMs = 10000 } = {}) {
  const probe = spawn(process.env.VYR_WM_PROBE, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const events = [];
  let pending = '';
  probe.stdout.setEncoding('utf8');
  probe.stdout.on('data', (chunk) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    events.push(...lines);
  });
  const stop = () => {
    if (probe.exitCode === null && probe.signalCode === null) process.kill(probe.pid, 'SIGKILL');
  };
  const started = Date.now();
  while (!events.includes('ready')) {
    if (Date.now() - started > timeoutMs || probe.exitCode !== null) {
      stop();
      throw new Error('the window probe did not start listening');
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { events, stop };
}
