/* Preloaded by kovbench into every process it spawns to measure: at exit it
 * writes the process's own peak resident set (VmHWM, in KiB) to the
 * descriptor named by KOVBENCH_PEAK_FD.  wait4's ru_maxrss cannot give it,
 * since Linux carries the spawning process's high-water mark into the child
 * across exec, which would hide any peak below kovbench's own. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kStatusLineSize = 256, kReportSize = 32 };

static long own_peak_kib(void) {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[kStatusLineSize];
    long peak = -1;
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            peak = strtol(line + 6, NULL, 10);
            break;
        }
    }
    fclose(status);
    return peak;
}

__attribute__((destructor)) static void report_peak(void) {
    const char* fd_text = getenv("KOVBENCH_PEAK_FD");
    if (!fd_text) return;
    long peak = own_peak_kib();
    if (peak < 0) return;
    char report[kReportSize];
    int n = snprintf(report, sizeof report, "%ld\n", peak);
    if (n > 0 && write(atoi(fd_text), report, (size_t)n) < 0) {
        /* kovbench then falls back to ru_maxrss */
    }
}
