/* glib-follow: prints location fixes from a GLib main loop, through the
 * Terrapos GSource. Usage: glib-follow [COUNT] quits after COUNT fixes. */
#include <stdio.h>
#include <stdlib.h>

#include <glib.h>
#include <terrapos/terrapos.h>

#include "terrapos-gsource.h"

static GMainLoop* loop;
/* Counts down only while positive; the default of -1 never reaches 0, so the timeout quits the
   loop instead. */
static long remaining = -1;

static void onEvent(TPClientRef client, TPClientEvent event, void* info) {
    (void)info;
    TPClientLocation fix;
    if (event != kTPClientEventLocation || !TPClientGetLocation(client, &fix)) return;
    printf("%.6f %.6f +/-%.0f m\n", fix.coordinate.latitude, fix.coordinate.longitude, fix.horizontalAccuracy);
    fflush(stdout);
    /* With COUNT 2 the first fix leaves 1 and the second reaches 0 and quits. */
    if (remaining > 0 && --remaining == 0) g_main_loop_quit(loop);
}

static gboolean onTimeout(gpointer data) {
    (void)data;
    fprintf(stderr, "glib-follow: timed out\n");
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    if (argc > 1) remaining = strtol(argv[1], NULL, 10);
    loop = g_main_loop_new(NULL, FALSE);

    GSource* source = terrapos_source_new();
    if (!source) return 1;
    /* A NULL context is the default one, which the loop also runs, so the loop polls this
       descriptor. */
    g_source_attach(source, NULL);
    g_timeout_add_seconds(60, onTimeout, NULL);

    TPClientRef client = TPClientCreate(NULL, onEvent, NULL);
    if (!client || !TPClientStartLocationUpdates(client, (int)kTPLocationAccuracyBest, kTPClientDistanceFilterNone)) {
        fprintf(stderr, "glib-follow: cannot start location updates\n");
        return 1;
    }
    g_main_loop_run(loop);

    TPClientRelease(client);
    /* Destroying detaches the source from its context; the unref then drops the reference held
       since creation. */
    g_source_destroy(source);
    g_source_unref(source);
    g_main_loop_unref(loop);
    /* Still positive means the timeout came before COUNT fixes. */
    return remaining > 0 ? 1 : 0;
}
