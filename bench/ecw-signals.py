#!/usr/bin/env python3
"""How ecw encode behaves under a signal and how much temporary space it takes.

    bench/ecw-signals.py ECW IMAGE.ppm [--ratios 1,2,20,50]

stop: the encode at ratio 20 is run once whole, then interrupted with SIGINT
at fractions of that time (three runs each); printed: the exit status and how
long after the signal the program had ended (median), and whether anything
was left in the temporary folder.
space: for each ratio, the largest size (allocated blocks) the temporary
folder reached while the encode ran, polled every 5 ms, against the raw image
(width x height x 3 bytes).
The machine's other work makes the times noisy: compare runs made together.
"""
import os, signal, statistics, subprocess, sys, tempfile, time

def main():
    ecw, image = sys.argv[1], sys.argv[2]
    ratios = sys.argv[sys.argv.index('--ratios') + 1].split(',') if '--ratios' in sys.argv else ['1', '2', '20', '50']
    work = tempfile.mkdtemp(prefix='ecw-signals.')
    tmp = os.path.join(work, 'tmp')
    os.mkdir(tmp)
    env = dict(os.environ, TMPDIR=tmp)
    out = os.path.join(work, 'out.ecw')

    def run(args, at=None):
        start = time.monotonic()
        p = subprocess.Popen([ecw, 'encode', image, out, '-q'] + args, env=env, stderr=subprocess.DEVNULL)
        sent = None
        if at is not None:
            time.sleep(at)
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
        p.wait()
        end = time.monotonic()
        return p.returncode, end - start, (end - sent) if sent else None

    status, whole, _ = run([])
    print('stop: whole encode at 20:1, status %d, %.2f s' % (status, whole))
    for fraction in (0.2, 0.4, 0.6, 0.8, 0.9, 0.95):
        runs = [run([], whole * fraction) for _ in range(3)]
        print('  SIGINT at %2.0f%%: status %s, ended %.3f s after it (median of %s)' % (
            fraction * 100, ' '.join(str(r[0]) for r in runs), statistics.median(r[2] for r in runs),
            ' '.join('%.3f' % r[2] for r in runs)))
    print('  left in the temporary folder:', os.listdir(tmp))

    with open(image, 'rb') as f:
        fields = f.read(64).split()
    raw = int(fields[1]) * int(fields[2]) * 3
    for ratio in ratios:
        p = subprocess.Popen([ecw, 'encode', image, out, '--ratio', ratio, '-q'], env=env)
        peak = 0
        while p.poll() is None:
            total = 0
            for root, _, files in os.walk(tmp):
                for name in files:
                    try:
                        total += os.stat(os.path.join(root, name)).st_blocks * 512
                    except OSError:
                        pass
            peak = max(peak, total)
            time.sleep(0.005)
        print('space: ratio %s: raw %.1f MB, temporary folder at most %.1f MB (%.2f x raw), file %.1f MB' % (
            ratio, raw / 1e6, peak / 1e6, peak / raw, os.path.getsize(out) / 1e6))

main()
