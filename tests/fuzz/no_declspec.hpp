#pragma once
// Forced into the native build of the status fuzzer: the export attribute of the launcher's
// interface means nothing outside Windows.
#ifndef _WIN32
#define __declspec(attribute)
#endif
