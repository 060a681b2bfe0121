/* follow: prints the device's location as fixes arrive, through the C
 * interface. Usage: follow [COUNT [SECONDS]] stops after COUNT fixes or
 * SECONDS seconds (0: never). Build: cc follow.c $(pkg-config --cflags --libs terrapos) */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <terrapos/terrapos.h>

static long remaining = -1; /* fixes still to print; negative: no limit */
static int failed = 0;

static void onEvent(TPClientRef client, TPClientEvent event, void* info) {
    (void)info;
    if (event == kTPClientEventLocation) {
        TPClientLocation fix;
        if (!TPClientGetLocation(client, &fix)) return;
        printf("%.6f %.6f +/-%.0f m\n", fix.coordinate.latitude, fix.coordinate.longitude, fix.horizontalAccuracy);
        fflush(stdout);
        if (remaining > 0) remaining--;
    } else if (event == kTPClientEventAuthorizationStatus) {
        int status;
        if (TPClientGetAuthorizationStatus(client, &status) && status == kTPClientAuthorizationStatusDenied) {
            fprintf(stderr, "follow: location access denied\n");
            failed = 1;
        }
    } else if (event == kTPClientEventError) {
        TPClientError error;
        if (TPClientGetError(client, &error)) fprintf(stderr, "follow: daemon error %d\n", (int)error.error);
    }
}

int main(int argc, char** argv) {
    if (argc > 1) remaining = strtol(argv[1], NULL, 10);
    double seconds = argc > 2 ? strtod(argv[2], NULL) : 0;

    TPClientRef client = TPClientCreate(NULL, onEvent, NULL);
    if (!client) {
        fprintf(stderr, "follow: cannot create a client\n");
        return 1;
    }
    if (!TPClientStartLocationUpdates(client, (int)kTPLocationAccuracyBest, kTPClientDistanceFilterNone)) {
        fprintf(stderr, "follow: cannot start location updates\n");
        TPClientRelease(client);
        return 1;
    }

    /* Callbacks run on this thread's run loop, so run it. */
    time_t start = time(NULL);
    while (remaining != 0 && !failed && (seconds <= 0 || difftime(time(NULL), start) < seconds))
        TPRunLoopRunFor(0.25);

    TPClientStopLocationUpdates(client);
    TPClientRelease(client);
    return remaining > 0 || failed ? 1 : 0;
}
