# Status script "system_info": a short description of the machine, answered as printed.
# The text runs as one remote command in the login shell of the machine's user (POSIX sh).
echo "主机名: $(hostname 2>/dev/null || cat /proc/sys/kernel/hostname)"
if [ -r /etc/os-release ]; then
  . /etc/os-release
  echo "系统: ${PRETTY_NAME:-$NAME}"
elif [ -r /etc/redhat-release ]; then
  echo "系统: $(cat /etc/redhat-release)"
fi
echo "内核: $(uname -sr) $(uname -m)"
echo "运行时间: $(uptime 2>/dev/null | sed 's/^ *//')"
echo "CPU: $(grep -c '^processor' /proc/cpuinfo) 核 $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
awk '/^MemTotal:/ { t = $2 } /^MemAvailable:/ { a = $2 }
     END { printf "内存: 共 %.1f GiB, 可用 %.1f GiB\n", t / 1048576, a / 1048576 }' /proc/meminfo
echo "磁盘:"
df -hP 2>/dev/null | awk 'NR == 1 || $1 ~ /^\/dev\// { printf "  %s\n", $0 }'
