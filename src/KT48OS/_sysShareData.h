// The shared-data registry as the library's own tables use it.
#ifndef KT48_SYSSHAREDATA_H
#define KT48_SYSSHAREDATA_H

// Links the block `name`, creating it zero-filled with `size` bytes when
// it is missing; a create that loses the race to another process links
// the winner's. 0 with the block's address and size, or SHAREDATA_ERROR.
int ShareData_CreateOrLink(const char *name, unsigned long size, void **address, unsigned long *actual);

#endif
