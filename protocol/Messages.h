// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Every message class of the engine <-> plugin host protocol, and parseMessage.
#include "protocol/SerializableMessage.h"

#include "protocol/EventReportMessage.h"
#include "protocol/PluginScanMessage.h"
#include "protocol/PluginScanProgressMessage.h"
#include "protocol/PluginScanResultMessage.h"
#include "protocol/ProcessAudioBufferMessage.h"
#include "protocol/ProcessAudioBufferResultMessage.h"
#include "protocol/ProcessorOperationMessage.h"
#include "protocol/ProcessorOperationResultMessage.h"
#include "protocol/ProcessorStateOperationMessage.h"
#include "protocol/ProcessorStateOperationResultMessage.h"
