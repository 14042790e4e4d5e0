// The conversation store: one include for callers that use several of its parts.
#pragma once

#include "store/abnormal_conversations.h"
#include "store/conversations.h"
#include "store/database.h"
#include "store/messages.h"
#include "store/migrate.h"
#include "store/records.h"
#include "store/settings.h"
