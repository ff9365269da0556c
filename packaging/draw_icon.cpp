// Draws the application icon, packaging/icon.png (512 x 512, RGBA). The PNG is what the build
// reads; run this only to change the artwork:
//
//     g++ -std=c++20 packaging/draw_icon.cpp $(pkg-config --cflags --libs cairo) -o /tmp/draw_icon
//     /tmp/draw_icon packaging/icon.png
//
// A rounded indigo-to-teal tile with a white "T" and an amber dot beside its stem: the product's
// initial, and a cursor waiting for the next word.
#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kSize = 512;

void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height, double radius) {
    double const right = x + width;
    double const bottom = y + height;
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, right - radius, bottom - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, bottom - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void draw(cairo_t* cr) {
    // The tile, inset so that the icon sits well beside others in a launcher.
    rounded_rectangle(cr, 32, 32, 448, 448, 104);
    cairo_pattern_t* tile = cairo_pattern_create_linear(32, 32, 480, 480);
    cairo_pattern_add_color_stop_rgb(tile, 0.0, 0x4f / 255.0, 0x46 / 255.0, 0xe5 / 255.0);
    cairo_pattern_add_color_stop_rgb(tile, 1.0, 0x0d / 255.0, 0x94 / 255.0, 0x88 / 255.0);
    cairo_set_source(cr, tile);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(tile);

    // Soft light from the top left, kept inside the tile.
    cairo_save(cr);
    cairo_clip(cr);
    cairo_pattern_t* light = cairo_pattern_create_radial(150, 120, 10, 150, 120, 360);
    cairo_pattern_add_color_stop_rgba(light, 0.0, 1, 1, 1, 0.22);
    cairo_pattern_add_color_stop_rgba(light, 1.0, 1, 1, 1, 0.0);
    cairo_set_source(cr, light);
    cairo_paint(cr);
    cairo_pattern_destroy(light);
    cairo_restore(cr);

    // A faint shadow under the letter, then the letter.
    for (int pass = 0; pass < 2; ++pass) {
        double const offset = pass == 0 ? 8 : 0;
        if (pass == 0) {
            cairo_set_source_rgba(cr, 0.05, 0.05, 0.2, 0.25);
        } else {
            cairo_set_source_rgb(cr, 1, 1, 1);
        }
        rounded_rectangle(cr, 130, 136 + offset, 252, 64, 32);
        cairo_fill(cr);
        rounded_rectangle(cr, 224, 136 + offset, 64, 248, 32);
        cairo_fill(cr);
        if (pass == 0) {
            cairo_arc(cr, 356, 352 + offset, 32, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }
    cairo_set_source_rgb(cr, 0xfb / 255.0, 0xbf / 255.0, 0x24 / 255.0);
    cairo_arc(cr, 356, 352, 32, 0, 2 * M_PI);
    cairo_fill(cr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_BEST);
    draw(cr);
    cairo_destroy(cr);
    cairo_status_t const status = cairo_surface_write_to_png(surface, argv[1]);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
