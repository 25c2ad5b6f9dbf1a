/* The calls of the older interface that have no meaning on the unit, or
 * whose hardware it lacks, each with its fixed result: the one place
 * where such a call's result is written down. None of them reads or
 * writes through its arguments, logs, or keeps state.
 *
 * No include guard: the includer defines the four row macros, includes
 * this file, and finds them undefined again afterwards.
 *
 *   KT48_STUB(type, name, (parameter types), result)       plain name
 *   KT48_STUB_CXX(type, name, (parameter types), result)   symbol carries the parameters
 *   KT48_STUB_NONE(name, (parameter types))                 no result, does nothing
 *   KT48_STUB_NONE_CXX(name, (parameter types))
 *
 * A result of a pointer or handle type is 0 for the null pointer and -1
 * for the all-ones handle. */

/* Version, device and diagnosis records. _sys_GetPrgVer fills nothing. */
KT48_STUB(int, _sys_GetPrgVer, (void *), 0)
KT48_STUB(int, _sys_RomcheckMask, (DWORD), 0)
KT48_STUB(int, _sys_RomcheckApl, (void), 0)
KT48_STUB(int, _sys_GetDeviceInfo, (void *), 0)
KT48_STUB(int, _sys_WriteDeviceInfo, (const void *), 0)
KT48_STUB(int, _sys_GetSramVer, (void *), 0)
KT48_STUB_CXX(unsigned int, romcheck_ex, (unsigned int *, unsigned int), 0)
KT48_STUB(int, _sys_SendSystemError, (DWORD, const void *), 0)
KT48_STUB(int, _sys_DiagMemoryDateAdd, (const void *), 0)
KT48_STUB(int, _sys_PutErrorInf, (DWORD, const void *, DWORD), 0)

/* File-system state (the two flag reads are real calls, in stub.h). */
KT48_STUB_CXX(int, FileSystemCheck_Init, (void), 0)
KT48_STUB(int, _sys_GetFFSRecoverFlag, (void), 0)
KT48_STUB_NONE_CXX(FileSystemCheck_Term, (void))
KT48_STUB_NONE(_sys_SetFileAccessFlag, (unsigned char))
KT48_STUB_NONE(_sys_SetFFSRecoverFlag, (unsigned char))

/* Memory protection and local memory. */
KT48_STUB(int, _sys_MemPermit, (void *, DWORD), 0)
KT48_STUB(int, _sys_MemProtect, (void *, DWORD), 0)
KT48_STUB(HANDLE, _sys_LocalAlloc, (DWORD, size_t), 0)
KT48_STUB(HANDLE, _sys_LocalFree, (HANDLE), 0)
KT48_STUB(void *, _sys_GlobalLock, (HANDLE), 0)
KT48_STUB(void *, _sys_LocalLock, (HANDLE), 0)
KT48_STUB(BOOL, _sys_GlobalUnlock, (HANDLE), 0)
KT48_STUB(BOOL, _sys_IsBadCodePtr, (const void *), 0)
KT48_STUB(BOOL, _sys_IsBadReadPtr, (const void *, size_t), 0)
KT48_STUB(BOOL, _sys_IsBadWritePtr, (void *, size_t), 0)
KT48_STUB(void *, _sys_VirtualAlloc, (void *, size_t, DWORD, DWORD), 0)
KT48_STUB(HANDLE, _sys_CreateFileMapping, (HANDLE, void *, DWORD, DWORD, DWORD, const char *), 0)
KT48_STUB(void *, _sys_MapViewOfFile, (HANDLE, DWORD, DWORD, DWORD, size_t), 0)
KT48_STUB(BOOL, _sys_UnmapViewOfFile, (const void *), 0)
KT48_STUB(BOOL, _sys_FlushViewOfFile, (const void *, size_t), 0)
KT48_STUB(BOOL, _sys_VirtualFree, (void *, size_t, DWORD), 1)
KT48_STUB_NONE(_sys_GlobalMemoryStatus, (void *))

/* Files and directories. */
KT48_STUB(DWORD, _sys_GetFileAttributes, (const char *), 0)
KT48_STUB(BOOL, _sys_GetFileTime, (HANDLE, _FILETIME *, _FILETIME *, _FILETIME *), 0)
KT48_STUB(BOOL, _sys_SetFileTime, (HANDLE, const _FILETIME *, const _FILETIME *, const _FILETIME *), 0)
KT48_STUB(BOOL, _sys_CreateDirectory, (const char *, void *), 1)
KT48_STUB(BOOL, _sys_DeleteFile, (const char *), 1)
KT48_STUB(BOOL, _sys_SetEndOfFile, (HANDLE), 1)
KT48_STUB(BOOL, _sys_FindNextFile, (HANDLE, void *), 1)
KT48_STUB(BOOL, _sys_MoveFile, (const char *, const char *), 1)
KT48_STUB(BOOL, _sys_RemoveDirectory, (const char *), 1)
KT48_STUB(BOOL, _sys_CopyFile, (const char *, const char *, BOOL), 1)
KT48_STUB(BOOL, _sys_FindClose, (HANDLE), 1)
KT48_STUB(BOOL, _sys_GetFileInformationByHandle, (HANDLE, void *), 1)
KT48_STUB(BOOL, _sys_SetFileAttributes, (const char *, DWORD), 1)
KT48_STUB(BOOL, _sys_FlushFileBuffers, (HANDLE), 1)
KT48_STUB(BOOL, _sys_GetDiskFreeSpaceEx, (const char *, uint64_t *, uint64_t *, uint64_t *), 1)
KT48_STUB(HANDLE, _sys_FindFirstFile, (const char *, void *), -1)

/* Serial line extras. */
KT48_STUB(BOOL, _sys_ClearCommBreak, (HANDLE), 1)
KT48_STUB(BOOL, _sys_EscapeCommFunction, (HANDLE, DWORD), 1)
KT48_STUB(BOOL, _sys_GetCommMask, (HANDLE, DWORD *), 1)
KT48_STUB(BOOL, _sys_GetCommModemStatus, (HANDLE, DWORD *), 1)
KT48_STUB(BOOL, _sys_SetCommBreak, (HANDLE), 1)

/* Modules. */
KT48_STUB(DWORD, _sys_GetModuleFileName, (HANDLE, char *, DWORD), 0)
KT48_STUB(HANDLE, _sys_GetModuleHandle, (const char *), 0)
KT48_STUB(void *, _sys_GetProcAddress, (HANDLE, const char *), 0)
KT48_STUB(HANDLE, _sys_LoadLibrary, (const char *), 0)
KT48_STUB(BOOL, _sys_DisableThreadLibraryCalls, (HANDLE), 1)
KT48_STUB(BOOL, _sys_DllMain, (HANDLE, DWORD, void *), 1)
KT48_STUB(BOOL, _sys_FreeLibrary, (HANDLE), 1)

/* Handles and synchronisation extras. The overload of _sys_ResetEvent
 * that takes a pointer is this stub; the one that takes an event handle
 * (event.h) is the real operation. */
KT48_STUB(BOOL, _sys_CloseHandle, (HANDLE), 0)
KT48_STUB(HANDLE, _sys_OpenEvent, (DWORD, BOOL, const char *), 0)
KT48_STUB(BOOL, _sys_PulseEvent, (HANDLE), 0)
KT48_STUB_CXX(BOOL, _sys_ResetEvent, (void *), 0)
KT48_STUB(BOOL, _sys_ReleaseMutex, (HANDLE), 0)
KT48_STUB(BOOL, _sys_ReleaseSemaphore, (HANDLE, LONG, LONG *), 0)
KT48_STUB(DWORD, _sys_MsgWaitForMultipleObjectsEx, (DWORD, const HANDLE *, DWORD, DWORD, DWORD), 0)
KT48_STUB(DWORD, _sys_WaitForMultipleObjects, (DWORD, const HANDLE *, BOOL, DWORD), 0)

/* Thread-local storage and thread snapshots. */
KT48_STUB(DWORD, _sys_TlsAlloc, (void), 0)
KT48_STUB(void *, _sys_TlsGetValue, (DWORD), 0)
KT48_STUB(BOOL, _sys_TlsSetValue, (DWORD, void *), 0)
KT48_STUB(BOOL, _sys_Thread32First, (HANDLE, void *), 0)
KT48_STUB(BOOL, _sys_Thread32Next, (HANDLE, void *), 0)
KT48_STUB(HANDLE, _sys_CreateToolhelp32Snapshot, (DWORD, DWORD), -1)

/* Time. _sys_GetSystemTime leaves the caller's record as it was. */
KT48_STUB(BOOL, _sys_SystemTimeToFileTime, (const SYS_TIME *, _FILETIME *), 0)
KT48_STUB(DWORD, _sys_GetTickCount, (void), 0)
KT48_STUB(BOOL, _sys_QueryPerformanceCounter, (int64_t *), 0)
KT48_STUB(BOOL, _sys_QueryPerformanceFrequency, (int64_t *), 0)
KT48_STUB(uintptr_t, _sys_SetTimer, (HANDLE, uintptr_t, DWORD, void *), 0)
KT48_STUB(BOOL, _sys_KillTimer, (HANDLE, uintptr_t), 0)
KT48_STUB_NONE(_sys_GetSystemTime, (SYS_TIME *))

/* System information and power. */
KT48_STUB(int, _sys_GetSystemMetrics, (int), 0)
KT48_STUB(BOOL, _sys_GetVersionEx, (void *), 0)
KT48_STUB(DWORD, _sys_SetSystemPowerState, (const char *, DWORD, DWORD), 0)
KT48_STUB_NONE(_sys_GetSystemInfo, (void *))

/* Locale and character sets. */
KT48_STUB(DWORD, _sys_GetSystemDefaultLCID, (void), 0)
KT48_STUB(uint16_t, _sys_GetUserDefaultLangID, (void), 0)
KT48_STUB(int, _sys_LCMapString, (DWORD, DWORD, const wchar_t *, int, wchar_t *, int), 0)
KT48_STUB(int, _sys_WideCharToMultiByte, (unsigned int, DWORD, const wchar_t *, int, char *, int, const char *, BOOL *), 0)
KT48_STUB(size_t, _sys_wcstombs, (char *, const wchar_t *, size_t), 0)

/* Drawing. */
KT48_STUB(BOOL, _sys_BitBlt, (HANDLE, int, int, int, int, HANDLE, int, int, DWORD), 0)
KT48_STUB(HANDLE, _sys_CreateCompatibleBitmap, (HANDLE, int, int), 0)
KT48_STUB(HANDLE, _sys_CreateDIBSection, (HANDLE, const void *, unsigned int, void **, HANDLE, DWORD), 0)
KT48_STUB(HANDLE, _sys_CreateSolidBrush, (DWORD), 0)
KT48_STUB(HANDLE, _sys_CreateCompatibleDC, (HANDLE), 0)
KT48_STUB(HANDLE, _sys_GetDC, (HANDLE), 0)
KT48_STUB(int, _sys_GetDeviceCaps, (HANDLE, int), 0)
KT48_STUB(HANDLE, _sys_SelectObject, (HANDLE, HANDLE), 0)
KT48_STUB(HANDLE, _sys_CreateCursor, (HANDLE, int, int, int, int, const void *, const void *), 0)
KT48_STUB(HANDLE, _sys_LoadCursor, (HANDLE, const char *), 0)
KT48_STUB(BOOL, _sys_DeleteDC, (HANDLE), 1)
KT48_STUB(BOOL, _sys_DeleteObject, (HANDLE), 1)
KT48_STUB(int, _sys_ReleaseDC, (HANDLE, HANDLE), 1)

/* Rectangles. The point goes by value, in two words. */
KT48_STUB(BOOL, _sys_CopyRect, (SYS_RECT *, const SYS_RECT *), 0)
KT48_STUB(BOOL, _sys_IntersectRect, (SYS_RECT *, const SYS_RECT *, const SYS_RECT *), 0)
KT48_STUB(BOOL, _sys_IsRectEmpty, (const SYS_RECT *), 0)
KT48_STUB(BOOL, _sys_SetRect, (SYS_RECT *, int, int, int, int), 0)
KT48_STUB(BOOL, _sys_PtInRect, (const SYS_RECT *, SYS_POINT), 0)

/* Windows and classes. */
KT48_STUB(HANDLE, _sys_CreateWindow,
          (const char *, const char *, DWORD, int, int, int, int, HANDLE, HANDLE, HANDLE, void *), 0)
KT48_STUB(HANDLE, _sys_CreateWindowEx,
          (DWORD, const char *, const char *, DWORD, int, int, int, int, HANDLE, HANDLE, HANDLE, void *), 0)
KT48_STUB(BOOL, _sys_DestroyWindow, (HANDLE), 0)
KT48_STUB(HANDLE, _sys_FindWindow, (const char *, const char *), 0)
KT48_STUB(BOOL, _sys_GetClientRect, (HANDLE, SYS_RECT *), 0)
KT48_STUB(HANDLE, _sys_GetParent, (HANDLE), 0)
KT48_STUB(HANDLE, _sys_GetWindow, (HANDLE, unsigned int), 0)
KT48_STUB(BOOL, _sys_GetWindowRect, (HANDLE, SYS_RECT *), 0)
KT48_STUB(int, _sys_GetWindowText, (HANDLE, char *, int), 0)
KT48_STUB(BOOL, _sys_IsWindow, (HANDLE), 0)
KT48_STUB(HANDLE, _sys_SetParent, (HANDLE, HANDLE), 0)
KT48_STUB(BOOL, _sys_SetWindowPos, (HANDLE, HANDLE, int, int, int, int, unsigned int), 0)
KT48_STUB(BOOL, _sys_ShowWindow, (HANDLE, int), 0)
KT48_STUB(BOOL, _sys_InvalidateRect, (HANDLE, const SYS_RECT *, BOOL), 0)
KT48_STUB(BOOL, _sys_UpdateWindow, (HANDLE), 0)
KT48_STUB(int, _sys_GetClassName, (HANDLE, char *, int), 0)
KT48_STUB(LONG, _sys_GetWindowLong, (HANDLE, int), 0)
KT48_STUB(LONG, _sys_SetWindowLong, (HANDLE, int, LONG), 0)
KT48_STUB(uint16_t, _sys_RegisterClass, (const void *), 0)
KT48_STUB(BOOL, _sys_UnregisterClass, (const char *, HANDLE), 0)
KT48_STUB(BOOL, _sys_GetClassInfo, (HANDLE, const char *, void *), 0)
KT48_STUB(intptr_t, _sys_DefWindowProc, (HANDLE, unsigned int, uintptr_t, intptr_t), 0)
KT48_STUB(BOOL, _sys_EnableWindow, (HANDLE, BOOL), 1)

/* Dialogs and resources. */
KT48_STUB(intptr_t, _sys_DialogBox, (HANDLE, const char *, HANDLE, void *), 0)
KT48_STUB(int, _sys_MessageBox, (HANDLE, const char *, const char *, unsigned int), 0)
KT48_STUB(HANDLE, _sys_LoadAccelerators, (HANDLE, const char *), 0)
KT48_STUB(int, _sys_LoadString, (HANDLE, unsigned int, char *, int), 0)

/* Window messages. */
KT48_STUB(BOOL, _sys_GetMessage, (void *, HANDLE, unsigned int, unsigned int), 0)
KT48_STUB(BOOL, _sys_PeekMessage, (void *, HANDLE, unsigned int, unsigned int, unsigned int), 0)
KT48_STUB(intptr_t, _sys_DispatchMessage, (const void *), 0)
KT48_STUB(BOOL, _sys_TranslateMessage, (const void *), 0)
KT48_STUB(BOOL, _sys_PostMessage, (HANDLE, unsigned int, uintptr_t, intptr_t), 0)
KT48_STUB(BOOL, _sys_PostThreadMessage, (DWORD, unsigned int, uintptr_t, intptr_t), 0)
KT48_STUB(intptr_t, _sys_SendMessage, (HANDLE, unsigned int, uintptr_t, intptr_t), 0)
KT48_STUB(BOOL, _sys_SendNotifyMessage, (HANDLE, unsigned int, uintptr_t, intptr_t), 0)
KT48_STUB_NONE(_sys_PostQuitMessage, (int))

/* Input. */
KT48_STUB(HANDLE, _sys_GetKeyboardLayout, (DWORD), 0)
KT48_STUB(HANDLE, _sys_SetCapture, (HANDLE), 0)
KT48_STUB_NONE(_sys_keybd_event, (unsigned char, unsigned char, DWORD, uintptr_t))
KT48_STUB_NONE(_sys_mouse_event, (DWORD, DWORD, DWORD, DWORD, uintptr_t))

/* Input method. */
KT48_STUB(HANDLE, _sys_ImmAssociateContext, (HANDLE, HANDLE), 0)
KT48_STUB(HANDLE, _sys_ImmCreateContext, (void), 0)
KT48_STUB(unsigned int, _sys_ImmEnumRegisterWord, (HANDLE, void *, const char *, DWORD, const char *, void *), 0)
KT48_STUB(DWORD, _sys_ImmGetCandidateList, (HANDLE, DWORD, void *, DWORD), 0)
KT48_STUB(LONG, _sys_ImmGetCompositionString, (HANDLE, DWORD, void *, DWORD), 0)
KT48_STUB(unsigned int, _sys_ImmGetRegisterWordStyle, (HANDLE, unsigned int, void *), 0)
KT48_STUB(BOOL, _sys_ImmDestroyContext, (HANDLE), 1)
KT48_STUB(BOOL, _sys_ImmNotifyIME, (HANDLE, DWORD, DWORD, DWORD), 1)
KT48_STUB(BOOL, _sys_ImmRegisterWord, (HANDLE, const char *, DWORD, const char *), 1)
KT48_STUB(BOOL, _sys_ImmReleaseContext, (HANDLE, HANDLE), 1)
KT48_STUB(BOOL, _sys_ImmSetCompositionString, (HANDLE, DWORD, const void *, DWORD, const void *, DWORD), 1)
KT48_STUB(BOOL, _sys_ImmSetOpenStatus, (HANDLE, BOOL), 1)
KT48_STUB(BOOL, _sys_ImmUnregisterWord, (HANDLE, const char *, DWORD, const char *), 1)

/* Registry: every call reports success and touches nothing. */
KT48_STUB(LONG, _sys_RegOpenKeyEx, (HANDLE, const char *, DWORD, DWORD, HANDLE *), 0)
KT48_STUB(LONG, _sys_RegCreateKeyEx,
          (HANDLE, const char *, DWORD, char *, DWORD, DWORD, void *, HANDLE *, DWORD *), 0)
KT48_STUB(LONG, _sys_RegCloseKey, (HANDLE), 0)
KT48_STUB(LONG, _sys_RegDeleteKey, (HANDLE, const char *), 0)
KT48_STUB(LONG, _sys_RegDeleteValue, (HANDLE, const char *), 0)
KT48_STUB(LONG, _sys_RegEnumKeyEx, (HANDLE, DWORD, char *, DWORD *, DWORD *, char *, DWORD *, _FILETIME *), 0)
KT48_STUB(LONG, _sys_RegEnumValue, (HANDLE, DWORD, char *, DWORD *, DWORD *, DWORD *, unsigned char *, DWORD *), 0)
KT48_STUB(LONG, _sys_RegFlushKey, (HANDLE), 0)
KT48_STUB(LONG, _sys_RegQueryValueEx, (HANDLE, const char *, DWORD *, DWORD *, unsigned char *, DWORD *), 0)
KT48_STUB(LONG, _sys_RegSetValueEx, (HANDLE, const char *, DWORD, DWORD, const unsigned char *, DWORD), 0)

/* Debugging. */
KT48_STUB_NONE(_sys_DebugBreak, (void))
KT48_STUB_NONE(_sys_OutputDebugString, (const char *))
KT48_STUB_NONE(_sys_RaiseException, (DWORD, DWORD, DWORD, const uintptr_t *))

/* Kernel and device control. */
KT48_STUB(BOOL, SetKMode, (BOOL), 0)
KT48_STUB(BOOL, KernelIoControl, (DWORD, void *, DWORD, void *, DWORD, DWORD *), 0)
KT48_STUB(HANDLE, ActivateDevice, (const char *, DWORD), 0)
KT48_STUB(BOOL, DeactivateDevice, (HANDLE), 0)
KT48_STUB(int, set_irqmask, (DWORD), 0)

/* Vehicle platform hooks. */
KT48_STUB(int, Clock_InitAPI, (void), 0)
KT48_STUB_CXX(int, VehicleSens_BackUpData_Init, (int), 0)
KT48_STUB_CXX(int, VSI_CheckSUM, (int), 0)
KT48_STUB(int, VehicleInfo_GetThemeColorKind, (void), 0)
KT48_STUB_CXX(int, OSM_GetKeyMtxType, (void), 1)
KT48_STUB_CXX(int, OSM_GetModelKind, (void), 1)
KT48_STUB_NONE_CXX(OSM_CheckSUM, (void))
KT48_STUB_NONE(Boot_SramRead, (void *, DWORD))

/* Backup memory that the unit does not have: the calls whose result
 * depends on nothing (the others are in stub.h). */
KT48_STUB(int, _sys_DramCrcChk, (DWORD), BACKUP_ERR_REFUSED)
KT48_STUB(int, _sys_DramDestroy, (DWORD), BACKUP_ERR_REFUSED)
KT48_STUB(int, _sys_DramRWChk, (DWORD), 0)
KT48_STUB(int, _sys_Crc, (const void *, DWORD), 0)
KT48_STUB(int, _sys_CrcEx, (const void *, DWORD, DWORD), 0)
KT48_STUB(int, _sys_SramSetup, (void), BACKUP_ERR_REFUSED)
KT48_STUB(int, _sys_SramWt, (DWORD, uint16_t, const void *, uint16_t), BACKUP_ERR_REFUSED)
KT48_STUB(int, _sys_SramFil32, (DWORD, DWORD, DWORD, DWORD), BACKUP_ERR_REFUSED)
KT48_STUB(int, _sys_SramRd32, (DWORD, DWORD, void *, DWORD), BACKUP_ERR_REFUSED)
KT48_STUB(int, _sys_SramSz32, (DWORD, DWORD *), BACKUP_ERR_REFUSED)
KT48_STUB(int, _sys_AsyncFWt, (DWORD, DWORD, const void *, DWORD), BACKUP_ERR_REFUSED)
KT48_STUB(int, _sys_SramWtAccOff, (DWORD, DWORD, const void *, DWORD), BACKUP_ERR_REFUSED)
KT48_STUB(int, _sys_SramLoadFromExtDev, (DWORD), BACKUP_ERR_REFUSED)
KT48_STUB(int, _sys_SramRWChk, (DWORD), 0)
KT48_STUB(int, _sys_DataWtWaitHDDSpinup, (void), 0)

#undef KT48_STUB
#undef KT48_STUB_CXX
#undef KT48_STUB_NONE
#undef KT48_STUB_NONE_CXX
