// One web terminal (its own chunk, with xterm): keystrokes go to the server as
// {"type":"cmd","msg":...}, size changes as {"type":"resize",...}, and a {"type":"ping"} every
// 30 s keeps idle connections from being dropped by proxies (the server ignores it). The server
// sends raw terminal output; a failure during setup is one text message and then the close.
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal } from '@xterm/xterm';
import { useEffect, useRef, useState } from 'preact/hooks';
import { currentToken } from '../session';

export interface TerminalProps {
  machineId: number;
  active: boolean;
}

type State = 'connecting' | 'open' | 'ended';

const PING_MS = 30_000;

function socketUrl(machineId: number, cols: number, rows: number): string {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = new URLSearchParams({ token: currentToken(), cols: String(cols), rows: String(rows) });
  return `${proto}//${location.host}/api/machines/${machineId}/terminal?${q}`;
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Plain http on another host has no clipboard API: fall back to a selected text area.
    const t = document.createElement('textarea');
    t.value = text;
    document.body.appendChild(t);
    t.select();
    document.execCommand('copy');
    t.remove();
  }
}

export function TerminalView({ machineId, active }: TerminalProps) {
  const box = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const ws = useRef<WebSocket | null>(null);
  const [state, setState] = useState<State>('connecting');
  const [endNote, setEndNote] = useState('');
  const [attempt, setAttempt] = useState(0);

  const send = (msg: object) => {
    const s = ws.current;
    if (s && s.readyState === WebSocket.OPEN) s.send(JSON.stringify(msg));
  };

  const refit = () => {
    const el = box.current;
    // A hidden pane has no size; fitting it would shrink the terminal to nothing.
    if (!el || el.clientWidth === 0 || el.clientHeight === 0 || !fit.current) return;
    fit.current.fit();
  };

  // The terminal itself lives as long as the tab.
  useEffect(() => {
    const t = new Terminal({
      cursorBlink: true,
      fontSize: 14,
      fontFamily: "'DejaVu Sans Mono', 'Noto Sans Mono CJK SC', 'WenQuanYi Micro Hei Mono', 'WenQuanYi Micro Hei', monospace",
      scrollback: 5000,
      allowProposedApi: false,
      theme: { background: '#111827', foreground: '#e5e7eb', cursor: '#f9fafb', selectionBackground: '#374151' },
    });
    const f = new FitAddon();
    t.loadAddon(f);
    t.loadAddon(new WebLinksAddon());
    t.open(box.current!);
    term.current = t;
    fit.current = f;
    // Ctrl+Shift+C / Ctrl+Shift+V copy and paste; plain Ctrl+C stays an interrupt for the shell.
    t.attachCustomKeyEventHandler((e) => {
      if (e.type !== 'keydown' || !e.ctrlKey || !e.shiftKey) return true;
      if (e.code === 'KeyC') {
        if (t.hasSelection()) void copyText(t.getSelection());
        return false;
      }
      if (e.code === 'KeyV') {
        navigator.clipboard?.readText().then((s) => s && t.paste(s), () => undefined);
        return false;
      }
      return true;
    });
    const dataSub = t.onData((d) => send({ type: 'cmd', msg: d }));
    const resizeSub = t.onResize(({ cols, rows }) => send({ type: 'resize', cols, rows }));
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(refit);
    });
    observer.observe(box.current!);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
      dataSub.dispose();
      resizeSub.dispose();
      t.dispose();
    };
  }, []);

  // One connection per attempt; "reconnect" starts the next attempt in the same terminal.
  useEffect(() => {
    const t = term.current!;
    refit();
    setState('connecting');
    setEndNote('');
    const s = new WebSocket(socketUrl(machineId, t.cols, t.rows));
    s.binaryType = 'arraybuffer';
    ws.current = s;
    let received = 0;
    let lastText = '';
    s.onopen = () => {
      setState('open');
      // The pane may have changed size while connecting.
      send({ type: 'resize', cols: t.cols, rows: t.rows });
      if (active) t.focus();
    };
    s.onmessage = (e) => {
      received++;
      if (typeof e.data === 'string') {
        lastText = e.data;
        t.write(e.data);
      } else {
        t.write(new Uint8Array(e.data as ArrayBuffer));
      }
    };
    s.onclose = (e) => {
      if (ws.current !== s) return;
      ws.current = null;
      setState('ended');
      // A setup failure arrives as the only message before the close.
      if (received === 1 && lastText.length < 200 && !lastText.includes('\n')) setEndNote(lastText);
      else if (received === 0) setEndNote(e.code === 1006 ? '无法建立连接' : `连接关闭（${e.code}）`);
      t.write('\r\n\x1b[33m[会话已结束]\x1b[0m\r\n');
    };
    const ping = setInterval(() => send({ type: 'ping' }), PING_MS);
    return () => {
      clearInterval(ping);
      ws.current = null;
      s.onclose = null;
      s.close(1000);
    };
  }, [attempt, machineId]);

  // A tab that becomes visible takes its size and the keyboard.
  useEffect(() => {
    if (!active) return;
    requestAnimationFrame(() => {
      refit();
      term.current?.focus();
    });
  }, [active]);

  const copy = () => {
    const t = term.current;
    if (t?.hasSelection()) void copyText(t.getSelection());
  };
  const paste = async () => {
    try {
      const s = await navigator.clipboard.readText();
      if (s) term.current?.paste(s);
    } catch {
      // no clipboard access: the browser's own paste (Shift+Insert, context menu) still works
    }
    term.current?.focus();
  };

  return (
    <div class="term" hidden={!active} data-state={state}>
      <div class="term-bar">
        <span class={'term-state term-' + state}>{state === 'connecting' ? '连接中…' : state === 'open' ? '已连接' : '会话已结束'}</span>
        <span class="grow" />
        <span class="muted">复制 Ctrl+Shift+C · 粘贴 Ctrl+Shift+V</span>
        <button class="btn btn-small" onClick={copy}>
          复制
        </button>
        <button class="btn btn-small" onClick={paste}>
          粘贴
        </button>
      </div>
      <div class="term-screen" ref={box} />
      {state === 'ended' && (
        <div class="term-ended" role="status">
          <p>会话已结束{endNote ? `：${endNote}` : ''}</p>
          <button class="btn btn-primary" onClick={() => setAttempt((a) => a + 1)}>
            重新连接
          </button>
        </div>
      )}
    </div>
  );
}
