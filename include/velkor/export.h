/* SPDX-License-Identifier: MIT */
/* export.h -- symbol visibility and C linkage for the public interface. */
#ifndef VELKOR_EXPORT_H
#define VELKOR_EXPORT_H

#if defined(VELKOR_BUILDING_LIBRARY)
#define VELKOR_EXPORT __attribute__((visibility("default")))
#else
#define VELKOR_EXPORT
#endif

#ifdef __cplusplus
#define VELKOR_BEGIN_DECLS extern "C" {
#define VELKOR_END_DECLS }
#define VELKOR_NOEXCEPT noexcept
#else
#define VELKOR_BEGIN_DECLS
#define VELKOR_END_DECLS
#define VELKOR_NOEXCEPT
#endif

#endif
