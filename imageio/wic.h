/* Internal to the image library, Windows only: PNG, JPEG, TIFF and BMP
 * through the Windows Imaging Component (windowscodecs.dll), the system's
 * own codecs, so that the Windows build ships no image library of its own.
 * wic.cpp implements the format table's PNG, JPEG and TIFF functions
 * (formats.h) and the BMP ones below; PPM/PGM stay pnm.cpp's.
 *
 * Promises, beyond formats.h's:
 * - COM: the caller initialises COM on the thread that opens a reader or
 *   writer (the ecw tool does, once, in main; the multithreaded apartment
 *   lets a reader or writer then be used from any of the process's threads).
 *   Without it opening fails with "COM is not initialised on this thread
 *   (CO_E_NOTINITIALIZED, HRESULT 0x800401F0)". Nothing here initialises
 *   or uninitialises COM.
 * - Every failure of the system's codecs is a reason naming what failed, a
 *   word on why, and the result code: "PNG decoder: damaged image data
 *   (WINCODEC_ERR_BADIMAGE, HRESULT 0x88982F61)". A read or write error of
 *   the file itself gives the system's reason instead.
 * - The decoder is the one the file's signature names (imageio's probe);
 *   WIC is never left to guess, so a damaged PNG is reported by the PNG
 *   decoder rather than as an unknown format.
 * - Rows: a reader copies bands of rows out of the decoder (CopyPixels of a
 *   row rectangle) and hands them out one at a time; a writer passes each
 *   row to the encoder (WritePixels) as it comes. This code holds a band,
 *   never the whole image. The system's PNG, JPEG and BMP decoders decode
 *   the whole image on the first copy (Wine's do), so those readers say they
 *   hold the image (SourceInfo::streams false) and refuse more than
 *   kMaxPixels before decoding; TIFF is decoded by strip or tile. A pipe is
 *   read whole into memory first (kMaxFileBytes), and a writer to a pipe
 *   encodes into memory and copies the file out at finish(): WIC's codecs
 *   seek.
 * - Samples as decoded (8 or 16 bits, with or without alpha) go through the
 *   shared SampleConverter, so alpha and 16-bit samples follow imageio.h's
 *   one rule. Formats that are neither grey nor RGB(A) as stored (palettes,
 *   CMYK, 16-bit 5-6-5, ...) are turned into 8-bit BGRA by WIC's converter
 *   first (palette entries and CMYK ink as the system converts them). Grey
 *   stays grey: fewer than 8 bits, and a PNG of grey with alpha or a
 *   transparent value, which WIC hands out as colour.
 * - Writing: 8-bit grey is stored as grey where the encoder takes it (PNG,
 *   JPEG, TIFF); otherwise (BMP) as 24-bit colour with the grey repeated.
 *   PNG and BMP with the encoders' defaults; TIFF asks for the writer's
 *   compression (deflate by default) and JPEG for its quality (Wine 8's
 *   encoders take both options and ignore them: its TIFF is uncompressed,
 *   its JPEG of one quality). The system's TIFF encoder holds the whole
 *   image, so past 256 MB of samples TIFF is written here instead, strip by
 *   strip and uncompressed (a compression asked for is then refused).
 */
#ifndef ECW_TOOLS_IMAGEIO_WIC_H
#define ECW_TOOLS_IMAGEIO_WIC_H

#include "formats.h"

namespace imageio::detail {

std::unique_ptr<RowReader> openBmpReader(std::unique_ptr<Input> input, std::string &error);
std::unique_ptr<RowWriter> openBmpWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error);

} // namespace imageio::detail

#endif
