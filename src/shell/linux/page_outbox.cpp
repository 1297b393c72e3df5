/*
 * Batches script calls from any thread and runs them on the GTK main loop. post wraps each call in
 * its own try/catch, so one throwing call does not stop the rest, and it schedules one idle flush
 * per batch. flush swaps the batch out under the lock and evaluates it outside the lock; after
 * close, posts and any scheduled flush do nothing.
 */
#include "shell/linux/page_outbox.h"

#include "shell/page_protocol.h"

namespace lanterna {

void PageOutbox::post(const std::string& call) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pending_ += "try{" + call + "}catch(e){}\n";
    if (scheduled_) return;
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &PageOutbox::flush, this, nullptr);
}

void PageOutbox::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
}

gboolean PageOutbox::flush(gpointer data) {
    auto* self = static_cast<PageOutbox*>(data);
    std::string calls;
    {
        std::lock_guard lock(self->mutex_);
        calls.swap(self->pending_);
        self->scheduled_ = false;
        // scheduled_ is cleared before the closed check, so a flush that runs after close only
        // drops its batch.
        if (self->closed_) return G_SOURCE_REMOVE;
    }
    if (calls.empty()) return G_SOURCE_REMOVE;
    std::string script = script_batch(calls);
    webkit_web_view_evaluate_javascript(self->view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

}  // namespace lanterna
