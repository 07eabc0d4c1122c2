// Writes the image fuzz target's seed corpus: small grey and RGB images in
// every format the image library writes (PNG, TIFF, JPEG, PNM), and a 16-bit
// PNM, from a picture with edges and texture.
// Usage: make_image_seeds DIR   (DIR must exist; the files are made anew)
#include "imageio.h"

#include <cmath>
#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_image_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const struct {
        imageio::Format format;
        const char *extension;
    } formats[] = {{imageio::Format::Png, "png"},
                   {imageio::Format::Tiff, "tif"},
                   {imageio::Format::Jpeg, "jpg"},
                   {imageio::Format::Pnm, "pnm"}};
    for (std::uint32_t channels : {1u, 3u})
        for (auto [width, height] : {std::pair{1u, 1u}, {37u, 23u}}) {
            imageio::Image image;
            image.width = width;
            image.height = height;
            image.channels = channels;
            image.pixels.resize(std::size_t(width) * height * channels);
            for (std::size_t i = 0; i < image.pixels.size(); ++i) {
                const std::size_t pixel = i / channels, x = pixel % width, y = pixel / width;
                image.pixels[i] = std::uint8_t(128 + 90 * std::sin(double(x) * 0.4 + double(i % channels)) +
                                               30 * ((x / 5 + y / 4) % 2));
            }
            for (const auto &format : formats) {
                const std::string name = dir + "/" + std::to_string(channels) + "_" + std::to_string(width) + "x" +
                                         std::to_string(height) + "." + format.extension;
                std::vector<std::uint8_t> bytes;
                std::string error;
                std::FILE *file = nullptr;
                if (!imageio::encodeImage(format.format, image, bytes, error) ||
                    !(file = std::fopen(name.c_str(), "wb")) ||
                    std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
                    std::fprintf(stderr, "make_image_seeds: %s: %s\n", name.c_str(), error.c_str());
                    return 1;
                }
            }
        }
    // A 16-bit PNM: the one deep input the library's writers do not make.
    std::FILE *deep = std::fopen((dir + "/deep.pgm").c_str(), "wb");
    if (!deep)
        return 1;
    std::fprintf(deep, "P5\n3 2\n65535\n");
    for (int i = 0; i < 12; ++i)
        std::fputc(i * 21, deep);
    return std::fclose(deep) == 0 ? 0 : 1;
}
