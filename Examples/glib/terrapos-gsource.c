/* The run loop offers one descriptor that is readable whenever it has work;
 * the source polls it and lets the run loop handle what is ready. */
#include "terrapos-gsource.h"

#include <terrapos/terrapos.h>

typedef struct {
    GSource source;
    gpointer tag; /* the polled descriptor */
} TerraposSource;

static gboolean terrapos_source_dispatch(GSource* source, GSourceFunc callback, gpointer data) {
    (void)source;
    (void)callback;
    (void)data;
    TPRunLoopDispatchPending();
    return G_SOURCE_CONTINUE;
}

static GSourceFuncs terrapos_source_funcs = {
    NULL, /* prepare: the descriptor alone says when there is work */
    NULL, /* check: dispatch when it is readable */
    terrapos_source_dispatch,
    NULL, NULL, NULL,
};

GSource* terrapos_source_new(void) {
    int fd = TPRunLoopGetPollDescriptor();
    if (fd < 0) return NULL;
    GSource* source = g_source_new(&terrapos_source_funcs, sizeof(TerraposSource));
    g_source_set_name(source, "terrapos");
    ((TerraposSource*)source)->tag = g_source_add_unix_fd(source, fd, G_IO_IN);
    return source;
}
