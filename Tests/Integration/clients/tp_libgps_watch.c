/* A gpsd client written as navigation programs write one, against libgps:
 * gps_open, gps_stream(WATCH_ENABLE | WATCH_JSON), gps_read. Prints one line
 * per fix with its mode, coordinate, horizontal error and time, and exits 0
 * once COUNT fixes came, 1 otherwise (after a 10 s silence). */
#include <errno.h>
#include <gps.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: tp_libgps_watch HOST PORT COUNT\n");
        return 2;
    }
    struct gps_data_t data;
    if (gps_open(argv[1], argv[2], &data) != 0) {
        fprintf(stderr, "gps_open: %s\n", gps_errstr(errno));
        return 1;
    }
    gps_stream(&data, WATCH_ENABLE | WATCH_JSON, NULL);
    const int want = atoi(argv[3]);
    int got = 0;
    while (got < want && gps_waiting(&data, 10000000)) {
        data.set = 0; /* what this read brought, not what earlier ones did */
        if (gps_read(&data, NULL, 0) == -1) {
            fprintf(stderr, "gps_read failed\n");
            break;
        }
        if ((data.set & MODE_SET) && data.fix.mode >= MODE_2D && (data.set & LATLON_SET)) {
            printf("mode=%d lat=%.6f lon=%.6f eph=%.1f time=%lld.%03ld\n", data.fix.mode, data.fix.latitude,
                   data.fix.longitude, data.fix.eph, (long long)data.fix.time.tv_sec,
                   data.fix.time.tv_nsec / 1000000);
            fflush(stdout);
            ++got;
        }
    }
    gps_stream(&data, WATCH_DISABLE, NULL);
    gps_close(&data);
    return got == want ? 0 : 1;
}
