/* The bench page (page/bench.html and page/bench.js), compiled into both
 * bench programs so that they serve the very same bytes from memory. */
#ifndef KESTRUNE_BENCH_PAGE_H
#define KESTRUNE_BENCH_PAGE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char bench_page_html[];
extern const size_t bench_page_html_size;
extern const unsigned char bench_page_js[];
extern const size_t bench_page_js_size;

#ifdef __cplusplus
}
#endif

#endif
