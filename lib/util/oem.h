/**
 * @file oem.h
 * Product branding: the OEM brand number and the product display name
 * ("/home/syslog/cli/config/oem", its oem_flag and oem.cfg).
 *
 * Thread safety: the readers open, read and close their files on every call;
 * any thread.
 */
#ifndef VELKOR_OEM_H
#define VELKOR_OEM_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The OEM flag and the product display name.
 *
 * @param name
 *   When not null, receives the display name, "Velkor" by default.
 * @param len
 *   Room of name.
 * @return
 *   The OEM flag: the number in oem_flag when that file can be read (even
 *   without the oem directory), else 1 when the oem directory exists, else 0
 *   (own branding).
 */
int get_velkor_product_name(char* name, int len);
/**
 * get_velkor_product_name() with the default name "Quillor".
 *
 * @param name
 *   When not null, receives the display name, "Quillor" by default.
 * @param len
 *   Room of name.
 * @return
 *   The OEM flag, as get_velkor_product_name().
 */
int get_product_name(char* name, int len);

#ifdef __cplusplus
}
#endif

#endif
