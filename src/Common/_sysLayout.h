// The layout guard of the shared tables: processes of one system must
// lay out the shared tables alike (kt48layout/signature.h).
#ifndef KT48_SYSLAYOUT_H
#define KT48_SYSLAYOUT_H

// 0 when this build's layouts match the system's (recording them when
// this is the first process), -1 with a level-4 record otherwise.
int Layout_Check(const char *function);

#endif
