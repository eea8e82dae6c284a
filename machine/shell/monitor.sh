# Status script "monitor": prints one line
#   cpuRate:<busy CPU %>,memRate:<used memory %>,sysLoad:<1-minute load average>
# The text runs as one remote command in the login shell of the machine's user (POSIX sh).
# CPU is sampled from /proc/stat over half a second; memory used = total - available.
cpu_sample() { awk '/^cpu / { idle = $5 + $6; total = 0; for (i = 2; i <= NF; i++) total += $i; print idle, total }' /proc/stat; }
set -- $(cpu_sample); i1=$1; t1=$2
sleep 0.5
set -- $(cpu_sample); i2=$1; t2=$2
awk -v i1="$i1" -v t1="$t1" -v i2="$i2" -v t2="$t2" '
  /^MemTotal:/ { mt = $2 }
  /^MemAvailable:/ { ma = $2 }
  END {
    dt = t2 - t1
    cpu = (dt > 0) ? 100 * (dt - (i2 - i1)) / dt : 0
    mem = (mt > 0) ? 100 * (mt - ma) / mt : 0
    getline la < "/proc/loadavg"
    split(la, l, " ")
    printf "cpuRate:%.1f%%,memRate:%.1f%%,sysLoad:%s\n", cpu, mem, l[1]
  }' /proc/meminfo
