/* A GDAL raster driver for our files, built as a GDAL plug-in
 * (gdal_ECWFILTER.so, found through GDAL_DRIVER_PATH or GDAL's plug-in
 * folder).
 *
 * Driver name "ECWFILTER": a name of its own, so that it never takes the
 * place of a driver GDAL has for the same file extension. It claims a file
 * by its first eight bytes, the codec's signature, not by its name.
 *
 * Reading: every file the codec reads, as 8-bit bands (grey, RGB or any
 * number), with its georeferencing (transform and coordinate system); the
 * wavelet levels as overviews; each request read through one codec view of
 * the region it asks for, reduced by the codec to the size asked for, so a
 * window or a reduced read decodes only what it needs. The codec decodes on
 * all the process's threads (its ECW_THREADS rule). Read-only: update
 * access is refused.
 *
 * Writing: CreateCopy from any dataset of 1 to 256 bands (samples converted
 * to 8 bits by GDAL's rules: clamped to 0 .. 255), with creation options
 * RATIO=N (target compression ratio, 1 to 1000, default 20; 1 is lossless)
 * and LOSSLESS=YES; the source's geotransform and coordinate system are
 * written into the file's georeferencing block.
 *
 * Threading: a dataset may be read from several threads; its reads take
 * turns on the dataset's one codec view.
 */
#ifndef ECW_GDAL_H
#define ECW_GDAL_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ECW_GDAL_EXPORT __attribute__((visibility("default")))
#else
#define ECW_GDAL_EXPORT
#endif

/* Registers the driver once; GDAL calls it when it loads the plug-in. */
ECW_GDAL_EXPORT void GDALRegister_ECWFILTER(void);
ECW_GDAL_EXPORT void GDALRegisterMe(void);

#ifdef __cplusplus
}
#endif

#endif
