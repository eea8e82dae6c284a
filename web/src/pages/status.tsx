// The machine's `top` snapshot with a refresh button, and a small live chart of load and memory
// that samples every few seconds while the page is open and the browser tab is visible.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../api/client';
import { machines } from '../api/machines';
import type { Top } from '../api/types.gen';
import { formatBytes, formatClock } from '../format';

interface Sample {
  at: number;
  load: number;
  mem: number;
}

const EVERY_MS = 5000;
// Five minutes of samples.
const KEEP = 60;

function memPercent(t: Top): number {
  if (!t.totalMem) return 0;
  const used = t.availMem > 0 ? t.totalMem - t.availMem : t.usedMem;
  return Math.max(0, Math.min(100, (used / t.totalMem) * 100));
}

// top prints memory in KiB.
const kib = (n: number) => formatBytes(n * 1024);

export function StatusTab({ machineId }: { machineId: number }) {
  const [top, setTop] = useState<Top | null>(null);
  const [error, setError] = useState('');
  const [samples, setSamples] = useState<Sample[]>([]);
  const [live, setLive] = useState(true);
  const busy = useRef(false);

  const fetchTop = async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      const t = await machines.top(machineId);
      setTop(t);
      setError('');
      setSamples((s) => [...s, { at: Date.now(), load: t.oneMinLoadavg, mem: memPercent(t) }].slice(-KEEP));
    } catch (e) {
      setError(errorText(e));
    } finally {
      busy.current = false;
    }
  };

  useEffect(() => {
    fetchTop();
  }, [machineId]);
  useEffect(() => {
    if (!live) return;
    const timer = setInterval(() => document.visibilityState === 'visible' && fetchTop(), EVERY_MS);
    return () => clearInterval(timer);
  }, [live, machineId]);

  return (
    <div class="status" data-testid="status">
      <div class="toolbar">
        <button class="btn" onClick={fetchTop}>
          刷新
        </button>
        <label>
          <input type="checkbox" checked={live} onChange={(e) => setLive(e.currentTarget.checked)} /> 每 {EVERY_MS / 1000} 秒更新
        </label>
        {top && <span class="muted">采样时间 {top.time}</span>}
      </div>
      {error && <div class="error-box">{error}</div>}
      {top && (
        <div class="stat-grid">
          <Stat label="运行时间" value={top.up} />
          <Stat label="登录用户" value={String(top.nowUsers)} />
          <Stat label="负载 1/5/15 分钟" value={`${fix(top.oneMinLoadavg)} / ${fix(top.fiveMinLoadavg)} / ${fix(top.fifteenMinLoadavg)}`} />
          <Stat
            label="任务"
            value={`共 ${top.totalTask}，运行 ${top.runningTask}，睡眠 ${top.sleepingTask}，停止 ${top.stoppedTask}，僵尸 ${top.zombieTask}`}
          />
          <Stat
            label="CPU %"
            value={`用户 ${fix(top.cpuUs)} · 系统 ${fix(top.cpuSy)} · 空闲 ${fix(top.cpuId)} · 等待 ${fix(top.cpuWa)} · nice ${fix(top.cpuNi)} · 硬中断 ${fix(top.cpuHi)} · 软中断 ${fix(top.cpuSi)} · 被偷 ${fix(top.cpuSt)}`}
          />
          <Stat
            label="内存"
            value={`总 ${kib(top.totalMem)} · 已用 ${kib(top.usedMem)} · 空闲 ${kib(top.freeMem)} · 缓存 ${kib(top.cacheMem)} · 可用 ${kib(top.availMem)}`}
          />
          <Stat label="交换区" value={`总 ${kib(top.totalSwap)} · 已用 ${kib(top.usedSwap)} · 空闲 ${kib(top.freeSwap)}`} />
        </div>
      )}
      <Chart samples={samples} />
    </div>
  );
}

const fix = (n: number) => (Number.isFinite(n) ? n.toFixed(2) : '-');

function Stat({ label, value }: { label: string; value: string }) {
  return (
    <div class="stat">
      <span class="stat-label">{label}</span>
      <span class="stat-value">{value}</span>
    </div>
  );
}

// A step of 1, 2, 2.5 or 5 times a power of ten, at least `raw`.
function niceStep(raw: number): number {
  const p = 10 ** Math.floor(Math.log10(raw));
  return ([1, 2, 2.5, 5, 10].find((m) => m * p >= raw) ?? 10) * p;
}

const TIME_STEPS = [5, 10, 15, 30, 60, 120, 300].map((s) => s * 1000);
const LEVELS = 4;

// Time labels: both ends of the span, and whole multiples of a step that leaves at most five of
// them in between, but none so near an end that the labels would overlap.
function timeTicks(from: number, to: number): { at: number; text: string; edge?: 'start' | 'end' }[] {
  const step = TIME_STEPS.find((st) => (to - from) / st <= 5) ?? TIME_STEPS[TIME_STEPS.length - 1];
  const seconds = step < 60_000;
  const gap = (to - from) * 0.15;
  const out: { at: number; text: string; edge?: 'start' | 'end' }[] = [{ at: from, text: formatClock(from, seconds), edge: 'start' }];
  for (let t = Math.ceil(from / step) * step; t <= to; t += step) {
    if (t - from >= gap && to - t >= gap) out.push({ at: t, text: formatClock(t, seconds) });
  }
  out.push({ at: to, text: formatClock(to, seconds), edge: 'end' });
  return out;
}

// Load (left axis) and memory use (right axis, %) over the samples' own time span: the plot is
// an SVG stretched to the box, the labels HTML placed by percentage, so text never stretches.
function Chart({ samples }: { samples: Sample[] }) {
  const W = 600;
  const H = 160;
  if (samples.length < 2)
    return (
      <div class="chart-box">
        <p class="muted">打开本页后每 {EVERY_MS / 1000} 秒采样一次，图表在两次采样后出现。</p>
      </div>
    );
  const loadStep = niceStep(Math.max(1, ...samples.map((s) => s.load)) / LEVELS);
  const loadMax = loadStep * LEVELS;
  const from = samples[0].at;
  const to = samples[samples.length - 1].at;
  const x = (at: number) => ((at - from) / (to - from)) * W;
  const line = (v: (s: Sample) => number) => samples.map((s) => `${x(s.at).toFixed(1)},${(H - v(s) * H).toFixed(1)}`).join(' ');
  const levels = Array.from({ length: LEVELS + 1 }, (_, i) => i / LEVELS);
  const last = samples[samples.length - 1];
  const loadText = (v: number) => String(Number(v.toFixed(2)));
  return (
    <div class="chart-box">
      <div class="chart-legend">
        <span class="legend-load">负载（1 分钟）{fix(last.load)}</span>
        <span class="legend-mem">内存使用 {last.mem.toFixed(1)}%</span>
      </div>
      <div class="chart-frame">
        <span class="chart-unit">负载</span>
        <span />
        <span class="chart-unit chart-unit-right">内存 %</span>
        <div class="chart-axis chart-axis-y" data-testid="load-axis">
          {levels.map((f) => (
            <span style={{ top: `${(1 - f) * 100}%` }}>{loadText(f * loadMax)}</span>
          ))}
        </div>
        <svg class="chart" viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label="负载与内存曲线">
          {levels.map((f) => (
            <line x1={0} x2={W} y1={H * f} y2={H * f} class="chart-grid" />
          ))}
          <polyline points={line((s) => s.load / loadMax)} class="chart-load" />
          <polyline points={line((s) => s.mem / 100)} class="chart-mem" />
        </svg>
        <div class="chart-axis chart-axis-y chart-axis-right" data-testid="mem-axis">
          {levels.map((f) => (
            <span style={{ top: `${(1 - f) * 100}%` }}>{f * 100}%</span>
          ))}
        </div>
        <span />
        <div class="chart-axis chart-axis-x" data-testid="time-axis">
          {timeTicks(from, to).map((t) => (
            <span class={t.edge && 'tick-' + t.edge} style={{ left: `${(x(t.at) / W) * 100}%` }}>
              {t.text}
            </span>
          ))}
        </div>
      </div>
    </div>
  );
}
