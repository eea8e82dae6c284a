// How the console writes dates, times and sizes, everywhere the same: "2027-01-02 00:41" (seconds
// only where a page needs them) and "29.3 KiB". No DOM here, so the unit tests load it as is.

const two = (n: number) => String(n).padStart(2, '0');

// The server's date-times ("2027-01-02 00:41:38", "2027-01-02T00:41:38.5+08:00") are already in
// the zone the server was configured for; they are cut as written, not moved to the browser's.
const SERVER_TIME = /^(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d)(?::(\d\d))?/;

// A date-time as YYYY-MM-DD HH:mm (HH:mm:ss with `seconds`): a server text, or a moment of this
// browser (epoch milliseconds or a Date) in the browser's own zone. Text it cannot read stays.
export function formatDateTime(t: string | number | Date | null | undefined, seconds = false): string {
  if (t === null || t === undefined || t === '') return '';
  if (typeof t === 'string') {
    const m = SERVER_TIME.exec(t);
    if (!m) return t;
    return `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}` + (seconds ? `:${m[6] ?? '00'}` : '');
  }
  const d = typeof t === 'number' ? new Date(t) : t;
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${formatClock(d, seconds)}`;
}

// The time of day of a moment of this browser: HH:mm, or HH:mm:ss with `seconds`.
export function formatClock(t: number | Date, seconds = false): string {
  const d = typeof t === 'number' ? new Date(t) : t;
  return `${two(d.getHours())}:${two(d.getMinutes())}` + (seconds ? `:${two(d.getSeconds())}` : '');
}

// A byte count in binary units with at most one decimal: "512 B", "1 MiB", "29.3 KiB".
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return `${n} B`;
  // Rounding may reach 1024.0 of a unit: write it as 1 of the next one.
  if (Number(v.toFixed(1)) >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(1).replace(/\.0$/, '')} ${units[u]}`;
}
