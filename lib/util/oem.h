/* Product branding: the OEM brand number and the product display name. */
#ifndef VELKOR_OEM_H
#define VELKOR_OEM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The OEM flag (0 own branding, 1 when the oem directory exists, else the number
 * in oem_flag); name, when not null, gets the display name, "Velkor" by default. */
int get_velkor_product_name(char *name, int len);
/* The same, with the default name "Quillor". */
int get_product_name(char *name, int len);

#ifdef __cplusplus
}
#endif

#endif
