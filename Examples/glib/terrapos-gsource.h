/* A GLib GSource that drives the calling thread's Terrapos run loop from a
 * GMainContext, so client callbacks arrive in a GLib (or GTK) application. */
#ifndef TERRAPOS_GSOURCE_H
#define TERRAPOS_GSOURCE_H

#include <glib.h>

/* A new source for the calling thread's run loop; attach it to the context
 * that thread iterates, and create Terrapos clients on that thread. */
GSource* terrapos_source_new(void);

#endif
