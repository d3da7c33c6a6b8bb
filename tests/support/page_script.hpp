#pragma once
// What a test reads from a web view's page: a script's answer, the page's own drawing.
// Header-only (Linux, WebKitGTK).
#include <cairo.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/gtk_loop.hpp"

namespace kadrel::testing {

// The text of what an async function body returns in the view's page (its promise awaited);
// empty when the script fails or gives no answer within `limit`. An answer that comes after the
// limit finds its job still alive (the callback holds it too).
inline std::string page_script(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
  if (view == nullptr) return {};
  struct Job {
    std::string result;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Job>> j(static_cast<std::shared_ptr<Job>*>(data));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          (*j)->result = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        (*j)->done = true;
      },
      new std::shared_ptr<Job>(job));
  if (!spin(limit, [&] { return job->done; })) return {};
  return job->result;
}

// The page's own drawing, transparent where it paints nothing: the alpha of each pixel, row by
// row, and its size; empty when the snapshot failed or did not come within `limit`.
inline std::vector<std::uint8_t> page_alpha(WebKitWebView* view, int& width, int& height,
                                            std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> alpha;
  if (view == nullptr) return alpha;
  struct Job {
    cairo_surface_t* surface = nullptr;
    bool done = false;
    ~Job() {
      if (surface != nullptr) cairo_surface_destroy(surface);
    }
  };
  auto job = std::make_shared<Job>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Job>> j(static_cast<std::shared_ptr<Job>*>(data));
        (*j)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*j)->done = true;
      },
      new std::shared_ptr<Job>(job));
  if (!spin(limit, [&] { return job->done; }) || job->surface == nullptr) return alpha;
  cairo_surface_flush(job->surface);
  width = cairo_image_surface_get_width(job->surface);
  height = cairo_image_surface_get_height(job->surface);
  const int stride = cairo_image_surface_get_stride(job->surface);
  const unsigned char* data = cairo_image_surface_get_data(job->surface);
  alpha.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) alpha[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(row[x] >> 24);
  }
  return alpha;
}

}  // namespace kadrel::testing
