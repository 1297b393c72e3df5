#pragma once
// Script calls queued for the page from any thread, run on the GTK thread in batches: a burst of chunks or
// events costs one evaluation instead of one each.
#include <webkit2/webkit2.h>

#include <mutex>
#include <string>

namespace lanterna {

class PageOutbox {
public:
    explicit PageOutbox(WebKitWebView* view) : view_(view) {}
    // Safe from any thread.
    void post(const std::string& call);
    // Stops delivering (the view is going away).
    void close();

private:
    static gboolean flush(gpointer self);

    WebKitWebView* view_;
    std::mutex mutex_;
    std::string pending_;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace lanterna
