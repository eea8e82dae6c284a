// The machine's `top` snapshot with a refresh button, and a small live chart of load and memory
// that samples every few seconds while the page is open and the browser tab is visible.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText } from '../api';
import { formatBytes } from '../ui';

interface Top {
  time: string;
  up: string;
  nowUsers: number;
  oneMinLoadavg: number;
  fiveMinLoadavg: number;
  fifteenMinLoadavg: number;
  totalTask: number;
  runningTask: number;
  sleepingTask: number;
  stoppedTask: number;
  zombieTask: number;
  cpuUs: number;
  cpuSy: number;
  cpuNi: number;
  cpuId: number;
  cpuWa: number;
  cpuHi: number;
  cpuSi: number;
  cpuSt: number;
  totalMem: number;
  freeMem: number;
  usedMem: number;
  cacheMem: number;
  totalSwap: number;
  freeSwap: number;
  usedSwap: number;
  availMem: number;
}

interface Sample {
  at: number;
  load: number;
  mem: number;
}

const EVERY_MS = 5000;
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
      const t = await api.get<Top>(`/machines/${machineId}/top`);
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

function Chart({ samples }: { samples: Sample[] }) {
  const W = 600;
  const H = 160;
  if (samples.length < 2)
    return (
      <div class="chart-box">
        <p class="muted">打开本页后每 {EVERY_MS / 1000} 秒采样一次，图表在两次采样后出现。</p>
      </div>
    );
  const maxLoad = Math.max(1, ...samples.map((s) => s.load));
  const x = (i: number) => (i / (KEEP - 1)) * W;
  const line = (v: (s: Sample) => number) => samples.map((s, i) => `${x(i + KEEP - samples.length).toFixed(1)},${(H - v(s) * H).toFixed(1)}`).join(' ');
  const last = samples[samples.length - 1];
  return (
    <div class="chart-box">
      <div class="chart-legend">
        <span class="legend-load">负载（1 分钟）{fix(last.load)}，纵轴最大 {fix(maxLoad)}</span>
        <span class="legend-mem">内存使用 {last.mem.toFixed(1)}%</span>
      </div>
      <svg class="chart" viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label="负载与内存曲线">
        {[0.25, 0.5, 0.75].map((f) => (
          <line x1={0} x2={W} y1={H * f} y2={H * f} class="chart-grid" />
        ))}
        <polyline points={line((s) => s.load / maxLoad)} class="chart-load" />
        <polyline points={line((s) => s.mem / 100)} class="chart-mem" />
      </svg>
    </div>
  );
}
