/*
 * Builds an OpenAPI 3.1 description of the HTTP API as one JSON text, and answers a GET with a
 * text held in document_. The wording sits in JSON literals: shared schemas and responses, and one
 * operation object per route pattern. BuildAPIDescription walks the route list it is given, finds
 * the literal whose pattern matches, parses it, completes it with what the route itself tells
 * (path parameters, security requirement) and files it under its path and method. A literal that
 * does not parse ends the build with an error that names it, so no partial document is returned.
 * Get builds nothing: it only writes out document_.
 */
#include "manager/handlers/api_description.h"

#include <boost/json.hpp>
#include <string_view>

#include "common/json.h"
#include "common/strings.h"
#include "manager/handlers/middleware.h"

namespace orvane::handlers {

namespace {

// The shapes that several answers share, as JSON Schema (draft 2020-12).
constexpr std::string_view kSchemas = R"json({
  "Error": {"type": "object", "required": ["error"],
    "properties": {"error": {"type": "string", "description": "French message"}}},
  "Status": {"type": "object", "properties": {"status": {"type": "string"}}},
  "Session": {"type": "object", "required": ["user", "expires"], "properties": {
    "user": {"type": "string"},
    "expires": {"type": "string", "format": "date-time",
      "description": "UTC time the session ends without a further request"}}},
  "User": {"type": "object", "required": ["user"], "properties": {"user": {"type": "string"}}},
  "Name": {"type": "object", "required": ["name"], "properties": {"name": {"type": "string"}}},
  "Token": {"type": "object", "required": ["name", "created", "lastUsed"], "properties": {
    "name": {"type": "string"},
    "created": {"type": "string", "description": "UTC, 2026-01-15T22:40:02Z"},
    "lastUsed": {"type": "string", "description": "UTC; empty when never used"}}},
  "NewToken": {"type": "object", "required": ["name", "token", "created"], "properties": {
    "name": {"type": "string"},
    "token": {"type": "string", "description": "orv_ and 64 hexadecimal digits; shown this once"},
    "created": {"type": "string"}}},
  "BootstrapStatus": {"type": "object", "required": ["running", "step", "detail", "progress"],
    "properties": {"running": {"type": "boolean"}, "step": {"type": "string"},
      "detail": {"type": "string"}, "progress": {"type": "integer"},
      "error": {"type": "string", "description": "only when set"}}},
  "ServiceStatus": {"type": "object", "required": ["name", "port", "online"], "properties": {
    "name": {"type": "string"}, "port": {"type": "integer"}, "online": {"type": "boolean"}}},
  "SystemInfo": {"type": "object", "description": "Texts as the tools print them", "properties": {
    "hostname": {"type": "string"},
    "os": {"type": "object", "properties": {"name": {"type": "string"}, "version": {"type": "string"},
      "kernel": {"type": "string"}, "arch": {"type": "string"}}},
    "cpu": {"type": "object", "properties": {"model": {"type": "string"},
      "cores": {"type": "string"}, "threads": {"type": "string"}, "maxFreqMHz": {"type": "string"},
      "clusters": {"type": "array", "items": {"type": "object", "properties": {
        "name": {"type": "string"}, "cores": {"type": "string"}, "maxFreqMHz": {"type": "string"}}}},
      "cache": {"type": "string"}}},
    "memory": {"type": "object", "properties": {"total": {"type": "string"},
      "used": {"type": "string"}, "free": {"type": "string"}, "available": {"type": "string"},
      "swapTotal": {"type": "string"}, "swapUsed": {"type": "string"}}},
    "gpu": {"type": "object", "properties": {"model": {"type": "string"},
      "memoryTotal": {"type": "string"}, "driver": {"type": "string"}, "pciAddr": {"type": "string"}}},
    "network": {"type": ["array", "null"], "items": {"type": "object", "properties": {
      "name": {"type": "string"}, "state": {"type": "string"}, "mac": {"type": "string"},
      "ipv4": {"type": "string"}, "ipv6": {"type": "string"}, "type": {"type": "string"}}}},
    "disks": {"type": ["array", "null"], "items": {"type": "object", "properties": {
      "filesystem": {"type": "string"}, "size": {"type": "string"}, "used": {"type": "string"},
      "available": {"type": "string"}, "usePercent": {"type": "string"},
      "mountPoint": {"type": "string"}}}},
    "uptime": {"type": "string"}}},
  "LiveStats": {"type": "object", "description": "Texts; empty when a probe failed",
    "properties": {"cpuPercent": {"type": "string"}, "memPercent": {"type": "string"},
      "diskPercent": {"type": "string"}, "loadAvg": {"type": "string"},
      "processes": {"type": "string"}, "temperature": {"type": "string"},
      "gpuPercent": {"type": "string"}, "gpuMemPercent": {"type": "string"},
      "gpuTemp": {"type": "string"}, "gpuPower": {"type": "string"},
      "gpuClock": {"type": "string"}, "gpuPState": {"type": "string"}}},
  "Settings": {"type": "object", "properties": {"hostname": {"type": "string"},
    "timezone": {"type": "string"}, "dns": {"type": "string"}, "ntp": {"type": "string"},
    "swap": {"type": "string"}, "locale": {"type": "string"}}},
  "Change": {"type": "object", "required": ["field", "value"], "properties": {
    "field": {"enum": ["hostname", "timezone", "dns", "ntp", "locale"]},
    "value": {"type": "string"}}},
  "Review": {"type": "object", "required": ["analysis", "available"], "properties": {
    "analysis": {"type": "string"}, "available": {"type": "boolean"},
    "currentValue": {"type": "string"}, "field": {"type": "string"},
    "newValue": {"type": "string"}}},
  "ChangeOutcome": {"type": "object", "required": ["field", "output", "success", "value"],
    "properties": {"field": {"type": "string"}, "output": {"type": "string"},
      "success": {"type": "boolean"}, "value": {"type": "string"}}},
  "CertStatus": {"type": "object", "properties": {"available": {"type": "boolean"},
    "caddyUp": {"type": "boolean"}, "certInfo": {"type": "string"}}},
  "CertRenewal": {"type": "object", "properties": {
    "logs": {"type": "array", "items": {"type": "string"}}, "success": {"type": "boolean"}}},
  "App": {"type": "object", "required": ["name", "type", "version", "status", "description"],
    "properties": {"name": {"type": "string"},
      "type": {"enum": ["ollama", "docker", "systemd", "snap"]},
      "version": {"type": "string"}, "status": {"type": "string"},
      "description": {"type": "string"}, "category": {"type": "string"},
      "ports": {"type": "array", "items": {"type": "string"}},
      "configPath": {"type": "string"}, "size": {"type": "string"}, "image": {"type": "string"},
      "metadata": {"type": "object", "additionalProperties": {"type": "string"}}}},
  "ActionResult": {"type": "object", "required": ["app", "action", "success", "output"],
    "properties": {"app": {"type": "string"}, "action": {"type": "string"},
      "success": {"type": "boolean"}, "output": {"type": "string"},
      "error": {"type": "string"}}},
  "Module": {"type": "object", "required": ["name", "installed"], "properties": {
    "name": {"type": "string"}, "version": {"type": "string"},
    "description": {"type": "string"}, "installed": {"type": "boolean"},
    "size": {"type": "string"}}},
  "ContainerInfo": {"type": "object", "properties": {"name": {"type": "string"},
    "image": {"type": "string"}, "status": {"type": "string"}, "state": {"type": "string"},
    "ports": {"type": "string"}, "created": {"type": "string"}}},
  "ContainerStats": {"type": "object", "properties": {"name": {"type": "string"},
    "cpu": {"type": "number", "description": "percent of one processor"},
    "memUsage": {"type": "string"}, "memLimit": {"type": "string"},
    "memPerc": {"type": "number"}, "netIO": {"type": "string"},
    "blockIO": {"type": "string"}, "pids": {"type": "string"}}},
  "Message": {"type": "object", "required": ["role", "content"], "properties": {
    "role": {"enum": ["system", "user", "assistant"]}, "content": {"type": "string"}}},
  "StreamChunk": {"type": "object", "required": ["type", "content"], "properties": {
    "type": {"enum": ["token", "done", "error"]}, "content": {"type": "string"},
    "commands": {"type": "array", "items": {"type": "string"}}}},
  "Result": {"type": "object", "required": ["command", "exitCode", "stdout", "stderr",
      "duration", "success"], "properties": {"command": {"type": "string"},
    "exitCode": {"type": "integer"}, "stdout": {"type": "string"},
    "stderr": {"type": "string"},
    "duration": {"type": "integer", "description": "nanoseconds"},
    "success": {"type": "boolean"}}},
  "Diagnostic": {"type": "object", "properties": {
    "timestamp": {"type": "string"},
    "container": {"type": "object", "properties": {"cpu": {"type": "string"},
      "memory": {"type": "string"}, "memLimit": {"type": "string"},
      "netIO": {"type": "string"}, "blockIO": {"type": "string"}, "pids": {"type": "string"}}},
    "loadedModels": {"type": ["array", "null"], "items": {"type": "object", "properties": {
      "name": {"type": "string"}, "size": {"type": "string"},
      "processor": {"type": "string"}, "until": {"type": "string"}}}},
    "models": {"type": ["array", "null"], "items": {"type": "object", "properties": {
      "name": {"type": "string"}, "size": {"type": "string"},
      "modified": {"type": "string"}}}},
    "system": {"type": "object", "properties": {"memTotal": {"type": "string"},
      "memUsed": {"type": "string"}, "memAvailable": {"type": "string"},
      "swapTotal": {"type": "string"}, "swapUsed": {"type": "string"},
      "gpuName": {"type": "string"}, "gpuTemp": {"type": "string"},
      "gpuUtil": {"type": "string"}, "gpuMemUsed": {"type": "string"},
      "gpuMemTotal": {"type": "string"}}}}},
  "WhisperStatus": {"type": "object", "required": ["available"], "properties": {
    "available": {"type": "boolean"},
    "models": {"type": "array", "items": {"type": "string"}},
    "error": {"type": "string"}}}
})json";

// Answers the operations below refer to.
constexpr std::string_view kResponses = R"json({
  "Error": {"description": "Failure, with a French message",
    "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
  "ActionResult": {"description": "The command ran (200) or ran and failed or was refused (422)",
    "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ActionResult"}}}},
  "PlainError": {"description": "Failure, in plain text",
    "content": {"text/plain": {"schema": {"type": "string"}}}}
})json";

// Ties a route to its description. Both members are views of string literals, which live as long
// as the program, so the table can be constexpr and a pointer to an entry stays valid.
struct Operation {
  // Compared with Entry::pattern as a whole string: the method, the single space and the {name}
  // parts must all agree. "GET /api/chat/mode" and "POST /api/chat/mode" are therefore two
  // entries, and renaming a path segment in the route table alone leaves the route without a
  // description.
  std::string_view route;  // the route table's pattern
  // Parsed only when the description is built, so a misplaced brace compiles and shows up then as
  // an error. The delimiter json after R" is needed because some texts hold a closing parenthesis
  // followed by a quote, as in "(any other path)", which would end a plain raw string early. A
  // $ref is ordinary text to the parser: the name it ends in has to exist in kSchemas or
  // kResponses, and nothing here looks it up.
  std::string_view json;   // the OpenAPI operation object
};

// One entry per route of the table, in its order. Path parameters, the
// security requirement and the sign-in refusals are added from the table.
constexpr Operation kOperations[] = {
    {"GET /api/system/info", R"json({"tags": ["System"], "summary": "The workstation's inventory",
      "responses": {"200": {"description": "The inventory",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/SystemInfo"}}}}}})json"},
    {"GET /api/system/stats", R"json({"tags": ["System"], "summary": "Live load",
      "responses": {"200": {"description": "A fresh snapshot",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/LiveStats"}}}}}})json"},
    {"GET /api/system/settings", R"json({"tags": ["System"], "summary": "Current host settings",
      "responses": {"200": {"description": "The settings",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Settings"}}}}}})json"},
    {"POST /api/system/validate-change", R"json({"tags": ["System"],
      "summary": "The language model's review of a settings change",
      "requestBody": {"required": true, "content": {"application/json": {
        "schema": {"$ref": "#/components/schemas/Change"}}}},
      "responses": {"200": {"description": "The review",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Review"}}}},
        "400": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/system/apply-change", R"json({"tags": ["System"],
      "summary": "Applies a settings change with an administrator's password",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "type": "object", "required": ["field", "value", "user", "password"], "properties": {
          "field": {"enum": ["hostname", "timezone", "dns", "ntp", "locale"]},
          "value": {"type": "string"}, "user": {"type": "string"},
          "password": {"type": "string", "format": "password"}}}}}},
      "responses": {"200": {"description": "The change ran (success false when it failed)",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ChangeOutcome"}}}},
        "400": {"$ref": "#/components/responses/Error"},
        "429": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/system/cert/status", R"json({"tags": ["System"],
      "summary": "The reverse proxy's certificate authority",
      "responses": {"200": {"description": "Its state",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/CertStatus"}}}}}})json"},
    {"POST /api/system/cert/renew", R"json({"tags": ["System"],
      "summary": "Renews the certificate authority",
      "responses": {"200": {"description": "The steps taken",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/CertRenewal"}}}}}})json"},
    {"POST /api/chat", R"json({"tags": ["Assistant"], "summary": "Asks the assistant",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "type": "object", "required": ["messages"], "properties": {"messages": {
          "type": "array", "items": {"$ref": "#/components/schemas/Message"}}}}}}},
      "responses": {"200": {"description": "One JSON object per line: token pieces, then done with the commands found, or error",
        "content": {"application/x-ndjson": {"schema": {"$ref": "#/components/schemas/StreamChunk"}}}},
        "400": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/chat/execute", R"json({"tags": ["Assistant"],
      "summary": "Runs a command after the command rules",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "type": "object", "required": ["command"], "properties": {"command": {"type": "string"}}}}}},
      "responses": {"200": {"description": "The command ran, whatever its exit status",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Result"}}}},
        "400": {"$ref": "#/components/responses/Error"},
        "403": {"description": "The command rules refused it",
          "content": {"application/json": {"schema": {"type": "object", "properties": {
            "command": {"type": "string"}, "error": {"type": "string"},
            "success": {"const": false}}}}}}}})json"},
    {"GET /api/chat/status",
     R"json({"tags": ["Assistant"], "summary": "Whether the model server answers",
      "responses": {"200": {"description": "Its state", "content": {"application/json": {"schema": {
        "type": "object", "properties": {"available": {"type": "boolean"},
          "message": {"type": "string"}, "model": {"type": "string"}}}}}}}})json"},
    {"GET /api/chat/mode", R"json({"tags": ["Assistant"], "summary": "The assistant's mode",
      "responses": {"200": {"description": "The mode", "content": {"application/json": {"schema": {
        "type": "object", "properties": {"mode": {"enum": ["dummy", "expert"]}}}}}}}})json"},
    {"POST /api/chat/mode",
     R"json({"tags": ["Assistant"], "summary": "Changes the assistant's mode",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "type": "object", "required": ["mode"], "properties": {"mode": {"enum": ["dummy", "expert"]}}}}}},
      "responses": {"200": {"description": "The new mode", "content": {"application/json": {"schema": {
        "type": "object", "properties": {"message": {"type": "string"}, "mode": {"type": "string"}}}}}},
        "400": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/chat/models", R"json({"tags": ["Assistant"], "summary": "The model server's models",
      "responses": {"200": {"description": "The current model and the installed ones",
        "content": {"application/json": {"schema": {"type": "object", "properties": {
          "current": {"type": "string"}, "models": {"type": "array", "items": {"type": "object",
            "properties": {"name": {"type": "string"}, "size": {"type": "integer"},
              "modified_at": {"type": "string"}}}}}}}}},
        "503": {"$ref": "#/components/responses/PlainError"}}})json"},
    {"POST /api/chat/model",
     R"json({"tags": ["Assistant"], "summary": "Chooses the assistant's model",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "type": "object", "required": ["model"], "properties": {"model": {"type": "string"}}}}}},
      "responses": {"200": {"description": "Chosen", "content": {"application/json": {"schema": {
        "type": "object", "properties": {"model": {"type": "string"}, "status": {"const": "ok"}}}}}},
        "400": {"$ref": "#/components/responses/PlainError"}}})json"},
    {"GET /api/apps", R"json({"tags": ["Applications"], "summary": "Every application",
      "responses": {"200": {"description": "The list", "content": {"application/json": {"schema": {
        "type": "array", "items": {"$ref": "#/components/schemas/App"}}}}},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/apps/{name}", R"json({"tags": ["Applications"], "summary": "One application",
      "responses": {"200": {"description": "The application",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/App"}}}},
        "404": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/apps/install",
     R"json({"tags": ["Applications"], "summary": "Installs a package, snap, image or model",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "type": "object", "required": ["name", "method"], "properties": {
          "name": {"type": "string"}, "method": {"enum": ["apt", "snap", "docker", "ollama"]},
          "version": {"type": "string"}, "options": {"type": "string"}}}}}},
      "responses": {"200": {"$ref": "#/components/responses/ActionResult"},
        "422": {"$ref": "#/components/responses/ActionResult"},
        "400": {"$ref": "#/components/responses/Error"},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/apps/{name}/action",
     R"json({"tags": ["Applications"], "summary": "Acts on an application",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "type": "object", "required": ["action"], "properties": {"action": {
          "enum": ["start", "stop", "restart", "enable", "disable", "logs", "uninstall"]}}}}}},
      "responses": {"200": {"$ref": "#/components/responses/ActionResult"},
        "422": {"$ref": "#/components/responses/ActionResult"},
        "400": {"$ref": "#/components/responses/Error"},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"DELETE /api/apps/{name}",
     R"json({"tags": ["Applications"], "summary": "Uninstalls an application",
      "requestBody": {"required": false, "content": {"application/json": {"schema": {
        "type": "object", "properties": {"removeData": {"type": "boolean",
          "description": "a catalogue service's volumes go too; without it they stay"}}}}}},
      "responses": {"200": {"$ref": "#/components/responses/ActionResult"},
        "400": {"$ref": "#/components/responses/Error"},
        "413": {"$ref": "#/components/responses/Error"},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/apps/{name}/reinstall", R"json({"tags": ["Applications"],
      "summary": "Installs (again) a service of the catalogue",
      "responses": {"200": {"$ref": "#/components/responses/ActionResult"},
        "422": {"$ref": "#/components/responses/ActionResult"},
        "400": {"$ref": "#/components/responses/Error"},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/apps/{name}/modules", R"json({"tags": ["Applications"],
      "summary": "The models of the model server, or a container's volume mounts",
      "responses": {"200": {"description": "The modules (null when none could be listed)",
        "content": {"application/json": {"schema": {"type": ["array", "null"],
          "items": {"$ref": "#/components/schemas/Module"}}}}},
        "404": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/apps/{name}/modules",
     R"json({"tags": ["Applications"], "summary": "Downloads a model",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "type": "object", "required": ["module"], "properties": {"module": {"type": "string"}}}}}},
      "responses": {"200": {"$ref": "#/components/responses/ActionResult"},
        "422": {"$ref": "#/components/responses/ActionResult"},
        "400": {"$ref": "#/components/responses/Error"},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"DELETE /api/apps/{name}/modules/{module}",
     R"json({"tags": ["Applications"], "summary": "Deletes a model",
      "responses": {"200": {"$ref": "#/components/responses/ActionResult"},
        "422": {"$ref": "#/components/responses/ActionResult"},
        "400": {"$ref": "#/components/responses/Error"},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/apps/{name}/config", R"json({"tags": ["Applications"],
      "summary": "A container's inspection or a unit's file",
      "responses": {"200": {"description": "The configuration", "content": {"application/json": {
        "schema": {"type": "object", "properties": {"app": {"type": "string"},
          "config": {"type": "string"}}}}}},
        "404": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/apps/install/stream",
     R"json({"tags": ["Applications"],
      "summary": "Installs as POST /api/apps/install does, its steps streamed as they happen",
      "description": "Server-sent events, one JSON value per data line: {\"type\": \"step\", \"step\", \"status\", \"message\"}, {\"type\": \"progress\", \"step\": \"pull\", \"percent\", \"layersDone\", \"layersTotal\", \"bytesDone\", \"bytesTotal\"} at most 4 times a second, and last {\"type\": \"result\", \"result\": ActionResult}. The install goes on when the client leaves.",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "type": "object", "required": ["name", "method"], "properties": {
          "name": {"type": "string"}, "method": {"enum": ["apt", "snap", "docker", "ollama"]},
          "version": {"type": "string"}, "options": {"type": "string"}}}}}},
      "responses": {"200": {"description": "The events",
        "content": {"text/event-stream": {"schema": {"type": "string"}}}},
        "400": {"$ref": "#/components/responses/Error"},
        "409": {"$ref": "#/components/responses/Error"},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/apps/{name}/install", R"json({"tags": ["Applications"],
      "summary": "The install or update under way or last ended for this application",
      "responses": {"200": {"description": "Its state and events so far", "content": {
        "application/json": {"schema": {"type": "object",
          "required": ["app", "operation", "state", "events"], "properties": {
          "app": {"type": "string"}, "operation": {"type": "string"},
          "state": {"enum": ["none", "running", "done"]},
          "events": {"type": "array", "items": {"type": "object"}},
          "result": {"$ref": "#/components/schemas/ActionResult"}}}}}},
        "400": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/apps/{name}/update", R"json({"tags": ["Applications"],
      "summary": "Whether the registry holds a newer image than the container runs",
      "responses": {"200": {"description": "The comparison of the digests", "content": {
        "application/json": {"schema": {"type": "object",
          "required": ["app", "image", "current", "latest", "available", "pulled"],
          "properties": {"app": {"type": "string"}, "image": {"type": "string"},
          "current": {"type": "string"}, "latest": {"type": "string"},
          "available": {"type": "boolean"}, "pulled": {"type": "boolean"},
          "error": {"type": "string"}}}}}},
        "400": {"$ref": "#/components/responses/Error"},
        "404": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/apps/{name}/update", R"json({"tags": ["Applications"],
      "summary": "Pulls the newer image and recreates the container with the same settings, the old one back if the new one does not answer",
      "description": "Server-sent events as POST /api/apps/install/stream; the result's action is update.",
      "responses": {"200": {"description": "The events",
        "content": {"text/event-stream": {"schema": {"type": "string"}}}},
        "400": {"$ref": "#/components/responses/Error"},
        "409": {"$ref": "#/components/responses/Error"},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/apps/{name}/catalogue", R"json({"tags": ["Applications"],
      "summary": "A catalogue service's published ports, data volumes and generated values' names",
      "responses": {"200": {"description": "The entry", "content": {"application/json": {
        "schema": {"type": "object", "required": ["name", "image", "ports", "volumes", "generated"],
          "properties": {"name": {"type": "string"}, "image": {"type": "string"},
          "ports": {"type": "array", "items": {"type": "object", "properties": {
            "host": {"type": "integer"}, "container": {"type": "string"},
            "protocol": {"enum": ["tcp", "udp"]}}}},
          "volumes": {"type": "array", "items": {"type": "string"}},
          "generated": {"type": "array", "items": {"type": "string"}}}}}}},
        "404": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/apps/{name}/credentials", R"json({"tags": ["Applications"],
      "summary": "The values generated for a catalogue service (each read is audited)",
      "responses": {"200": {"description": "Name and value of each", "content": {
        "application/json": {"schema": {"type": "array", "items": {"type": "object",
          "required": ["name", "value"], "properties": {"name": {"type": "string"},
          "value": {"type": "string"}}}}}}},
        "404": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/containers", R"json({"tags": ["Containers"], "summary": "Every container",
      "responses": {"200": {"description": "The list ([] when the engine does not answer)",
        "content": {"application/json": {"schema": {"type": "array",
          "items": {"$ref": "#/components/schemas/ContainerInfo"}}}}}}})json"},
    {"GET /api/containers/stats",
     R"json({"tags": ["Containers"], "summary": "The running containers' usage",
      "responses": {"200": {"description": "The usage",
        "content": {"application/json": {"schema": {"type": "array",
          "items": {"$ref": "#/components/schemas/ContainerStats"}}}}}}})json"},
    {"GET /api/whisper/status", R"json({"tags": ["Speech"], "summary": "The speech server's state",
      "responses": {"200": {"description": "Its state",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/WhisperStatus"}}}}}})json"},
    {"POST /api/whisper/transcribe",
     R"json({"tags": ["Speech"], "summary": "Transcribes an audio file",
      "requestBody": {"required": true, "content": {"multipart/form-data": {"schema": {
        "type": "object", "required": ["file"], "properties": {
          "file": {"type": "string", "contentMediaType": "application/octet-stream"},
          "model": {"type": "string"}, "response_format": {"type": "string"},
          "language": {"type": "string"}}}}}},
      "responses": {"200": {"description": "The speech server's answer, relayed unchanged",
        "content": {"application/json": {"schema": {}}, "text/plain": {"schema": {"type": "string"}}}},
        "502": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/services/status",
     R"json({"tags": ["Service"], "summary": "Which known web services answer",
      "responses": {"200": {"description": "One entry per service",
        "content": {"application/json": {"schema": {"type": "array",
          "items": {"$ref": "#/components/schemas/ServiceStatus"}}}}}}})json"},
    {"GET /api/ollama/diagnostic",
     R"json({"tags": ["Model server"], "summary": "The model server's diagnostic",
      "responses": {"200": {"description": "The snapshot",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Diagnostic"}}}}}})json"},
    {"DELETE /api/ollama/models", R"json({"tags": ["Model server"], "summary": "Deletes a model",
      "parameters": [{"name": "name", "in": "query", "required": true, "schema": {"type": "string"}}],
      "responses": {"200": {"description": "Deleted", "content": {"application/json": {"schema": {
        "type": "object", "properties": {"model": {"type": "string"}, "status": {"const": "deleted"}}}}}},
        "400": {"$ref": "#/components/responses/Error"},
        "default": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/ollama/models/pull",
     R"json({"tags": ["Model server"], "summary": "Downloads a model",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "$ref": "#/components/schemas/Name"}}}},
      "responses": {"200": {"description": "Server-sent events: each progress line of the model server as data: {...}, then always data: {\"status\":\"done\"}",
        "content": {"text/event-stream": {"schema": {"type": "string"}}}},
        "400": {"$ref": "#/components/responses/Error"},
        "default": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/bootstrap/status",
     R"json({"tags": ["Service"], "summary": "The start-up work's progress",
      "responses": {"200": {"description": "Its state",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/BootstrapStatus"}}}}}})json"},
    {"GET /api/installation", R"json({"tags": ["Service"], "summary": "The installation's settings",
      "responses": {"200": {"description": "The administrator's account",
        "content": {"application/json": {"schema": {"type": "object", "properties": {
          "adminUser": {"type": "string"}}}}}},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/auth/login",
     R"json({"tags": ["Sign-in"], "summary": "Signs in with a workstation account",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "type": "object", "required": ["user", "password"], "properties": {
          "user": {"type": "string"}, "password": {"type": "string", "format": "password"}}}}}},
      "responses": {"200": {"description": "Signed in; the session cookie is set",
        "headers": {"Set-Cookie": {"schema": {"type": "string"}}},
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/User"}}}},
        "400": {"$ref": "#/components/responses/Error"},
        "401": {"$ref": "#/components/responses/Error"},
        "403": {"$ref": "#/components/responses/Error"},
        "429": {"$ref": "#/components/responses/Error"},
        "503": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /api/auth/session", R"json({"tags": ["Sign-in"], "summary": "The caller's session",
      "responses": {"200": {"description": "The session",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Session"}}}},
        "401": {"$ref": "#/components/responses/Error"}}})json"},
    {"POST /api/auth/logout", R"json({"tags": ["Sign-in"], "summary": "Ends the session",
      "responses": {"200": {"description": "Signed out; the cookie is cleared",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/User"}}}}}})json"},
    {"GET /api/auth/tokens", R"json({"tags": ["Sign-in"], "summary": "The API tokens",
      "responses": {"200": {"description": "By name", "content": {"application/json": {"schema": {
        "type": "array", "items": {"$ref": "#/components/schemas/Token"}}}}}}})json"},
    {"POST /api/auth/tokens", R"json({"tags": ["Sign-in"], "summary": "Makes an API token",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {
        "$ref": "#/components/schemas/Name"}}}},
      "responses": {"201": {"description": "The token, shown this once",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/NewToken"}}}},
        "400": {"$ref": "#/components/responses/Error"},
        "409": {"$ref": "#/components/responses/Error"},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"DELETE /api/auth/tokens/{name}",
     R"json({"tags": ["Sign-in"], "summary": "Revokes an API token",
      "responses": {"200": {"description": "Revoked",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Name"}}}},
        "404": {"$ref": "#/components/responses/Error"},
        "500": {"$ref": "#/components/responses/Error"}}})json"},
    {"GET /metrics", R"json({"tags": ["Service"], "summary": "Figures for Prometheus",
      "responses": {"200": {"description": "The text exposition format, version 0.0.4",
        "content": {"text/plain; version=0.0.4": {"schema": {"type": "string"}}}}}})json"},
    {"GET /api/openapi.json", R"json({"tags": ["Service"], "summary": "This description",
      "responses": {"200": {"description": "OpenAPI 3.1",
        "content": {"application/json": {"schema": {"type": "object"}}}}}})json"},
    {"GET /health", R"json({"tags": ["Service"], "summary": "Whether the manager answers",
      "responses": {"200": {"description": "Always {\"status\":\"ok\"}, without a line feed",
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Status"}}}}}})json"},
    {"GET /ca.crt", R"json({"tags": ["Service"], "summary": "The reverse proxy's root certificate",
      "responses": {"200": {"description": "The certificate, as an attachment",
        "content": {"application/x-x509-ca-cert": {"schema": {"type": "string"}}}},
        "404": {"$ref": "#/components/responses/Error"}}})json"},
    {"/", R"json({"tags": ["Service"], "summary": "The dashboard's page and files (any other path)",
      "responses": {"200": {"description": "A file", "content": {"text/html": {"schema": {"type": "string"}}}},
        "404": {"$ref": "#/components/responses/PlainError"}}})json"},
};

// The info object of the document, where OpenAPI requires a title and a version. This version is
// that of the described API and is separate from the "openapi" member, which gives the version of
// the format. The backslashes before the inner quotes are not C++ escapes: a raw string passes
// them on, and the JSON parser turns them into quotes.
constexpr std::string_view kInfo = R"json({
  "title": "Orvane Manager",
  "version": "1.0.0",
  "description": "Administration of one AI workstation. Errors are {\"error\": message} with the status given, messages in French. Request bodies are one JSON value; unknown members are ignored."
})json";

// The two ways to prove who calls, added to the components only when sign-in is on. The member
// names session and token are the keys that the security lists in BuildAPIDescription use, so a
// rename has to be made in both places. The cookie name is only descriptive text here: changing it
// alters what clients are told, not which cookie is set.
constexpr std::string_view kSecuritySchemes = R"json({
  "session": {"type": "apiKey", "in": "cookie", "name": "orvane_session",
    "description": "Set by POST /api/auth/login"},
  "token": {"type": "http", "scheme": "bearer",
    "description": "An API token (orv_ and 64 hexadecimal digits), made in a session"}
})json";

// Turns one of the literals into a JSON tree that the caller owns and may change or move from,
// while the constant stays as it was. Every JSON text in the build goes through here, so they all
// fail the same way: with the parser's error and a label.
Expected<boost::json::value> parsed(std::string_view text, std::string_view what) {
  auto v = json::parse(text);
  // The label says which text was at fault: "schemas" or "info" for a shared part, or the route's
  // pattern, such as "GET /metrics", for an operation. Without it, a parse error could not be
  // traced to one of the many literals.
  if (!v) return v.error().wrap(std::string(what));
  // Moves the tree out of the local result. Returning *v itself would copy the whole tree, because
  // *v is not a local variable that the language moves from by itself.
  return std::move(*v);
}

// The {name} segments of a path, as path parameters.
boost::json::array pathParameters(std::string_view path) {
  // Stays empty for a path without braces, such as /api/apps, and the caller takes that as a sign
  // to leave the operation's own parameters alone.
  boost::json::array out;
  // The search goes on one character after the last opening brace, so each brace is visited once
  // and parameters come out in path order. In /api/apps/{name}/modules/{module} the braces open at
  // 10 and 25, which gives name and then module.
  for (std::size_t open = path.find('{'); open != std::string_view::npos;
       open = path.find('{', open + 1)) {
    // Looks for the closing brace from the opening one on, so a closing brace earlier in the path
    // cannot be paired with it.
    const auto close = path.find('}', open);
    // A brace that is never closed ends the scan, and the parameters found before it are still
    // returned. Going on would use npos as a position in the length computed below.
    if (close == std::string_view::npos) break;
    // The text between the braces is the name: with open at 10 and close at 15 it is 15 - 10 - 1 =
    // 4 characters from position 11, "name". Boost.JSON makes an object of a braced list whose
    // elements are all pairs headed by a string, so this appends one object with four members.
    // OpenAPI demands required to be true for a parameter in the path, and the schema is string
    // whatever the route does with the value.
    out.push_back({{"name", path.substr(open + 1, close - open - 1)},
                   {"in", "path"},
                   {"required", true},
                   {"schema", {{"type", "string"}}}});
  }
  return out;
}

// A reference to the shared Error response, so the name must stay in step with the Error member of
// kResponses. The double braces matter: a list holding one pair headed by a string becomes an
// object with the member $ref, while single braces would give an array of two strings. It is const
// rather than constexpr like the literals, since a JSON value is built when the program starts.
const boost::json::value kRefused = {{"$ref", "#/components/responses/Error"}};

}  // namespace

// Returns the serialized document, or the first parse error met. The routes decide what is
// described and under which access rule, and kOperations only supplies the wording, so an entry
// whose route is not in the list does not appear. With signIn false the same paths are described,
// each with an empty security list and without the security schemes. Every call parses the
// literals anew and keeps no state between calls.
Expected<std::string> BuildAPIDescription(const std::vector<http::Router::Entry>& routes,
                                          bool signIn) {
  // The shared parts are parsed before any route is looked at, so a fault in them ends the build
  // at once. They are held in locals until the end, where they are moved into the document;
  // nothing in the loop reads them, although the operations refer to them by name.
  auto schemas = parsed(kSchemas, "schemas");
  if (!schemas) return schemas.error();
  auto responses = parsed(kResponses, "responses");
  if (!responses) return responses.error();
  auto info = parsed(kInfo, "info");
  if (!info) return info.error();

  // Gathers the path items apart from the document, which is put together only once every route
  // has been handled. An early return from the loop therefore has nothing to undo. Boost.JSON
  // keeps members in the order of insertion, so paths appear in the order in which the route list
  // first names them.
  boost::json::object paths;
  for (const auto& route : routes) {
    // Null stands for no description found. Entries are pointed to, not copied, which is fine
    // because kOperations is static.
    const Operation* op = nullptr;
    // A linear search for each route: both lists are short and the document is not built by Get,
    // so an index would gain little.
    for (const Operation& o : kOperations) {
      // There is no break, so if a pattern were entered twice in kOperations the later entry would
      // be the one used.
      if (o.route == route.pattern) op = &o;
    }
    // A route without an entry is left out and the build still succeeds, with no error or message.
    // Whoever adds a route must add its entry to kOperations as well, or clients will not find it
    // in the description.
    if (op == nullptr) continue;
    // Each route gets its own fresh tree, so the members added below belong to this route alone.
    auto operation = parsed(op->json, route.pattern);
    if (!operation) return operation.error();
    // Refers into the tree held by operation, so additions through o land in the value that is
    // filed at the end of the loop body. That move has to stay the last step: after it, o no
    // longer refers to this route's content.
    boost::json::object& o = operation->as_object();

    // A view of the pattern, not a copy. Cutting the method off below only moves the start of the
    // view, and the route entry, which is const here, keeps its full text.
    std::string_view pattern = route.pattern;
    std::string method = "get";  // the files' route takes any method; they are read
    // Splits at the first space. A pattern without one, like "/", is all path and keeps the method
    // set above.
    if (const auto space = pattern.find(' '); space != std::string_view::npos) {
      // OpenAPI names the members of a path item in lower case, while the route table writes
      // methods in capitals. This must come before the view is shortened, since space counts from
      // the start of the whole pattern.
      method = text::toLowerAscii(pattern.substr(0, space));
      // Drops the method and the space after it. For "DELETE /api/apps/{name}" the space is at 6,
      // so method becomes "delete" and 7 characters go, leaving "/api/apps/{name}".
      pattern.remove_prefix(space + 1);
    }
    // Only a path with braces enters this block. DELETE /api/ollama/models is the one entry above
    // with its own parameters, a name in the query, and as its path has no braces that list stays
    // untouched.
    if (auto params = pathParameters(pattern); !params.empty()) {
      // Keeps what the literal lists when the path has parameters too: the path's come first and
      // the given ones follow. The given list must be copied before the assignment below, which
      // replaces it. Names are not compared, so a path parameter written out in the literal as
      // well would appear twice; leave those to the pattern.
      if (const auto* given = o.if_contains("parameters"); given != nullptr && given->is_array()) {
        for (const auto& p : given->as_array()) params.push_back(p);
      }
      o["parameters"] = std::move(params);
    }
    // The route's access level, held as a plain int, hence the casts of the Access values it is
    // compared with below.
    const int rule = route.rule;
    boost::json::object& answers = o["responses"].as_object();
    // With sign-in off, the rule no longer matters and every route is described as open. This test
    // comes first because the lists in the other branches name schemes that are added to the
    // components only when signIn is true, and a requirement must name a declared scheme.
    if (!signIn || rule == static_cast<int>(Access::Open)) {
      // An empty list states outright that no credentials are needed. The document sets no default
      // requirement at its top level, so leaving the member out would mean the same to a reader of
      // the standard, but every operation then could not be relied on to have it.
      o["security"] = boost::json::array();
    } else if (rule == static_cast<int>(Access::SessionOnly)) {
      // The nesting of braces gives an array with one object, [{"session": []}]. The inner empty
      // array is the list of scopes or roles asked for, and here there are none. As token is not
      // offered, a client reads that a bearer token will not do for this route.
      o["security"] = {{{"session", boost::json::array()}}};
      answers.emplace("401", kRefused);
      answers.emplace("403", kRefused);
    } else {
      // Two objects in the array are alternatives: either a session or a token is enough. Putting
      // both names into one object would mean that a caller needs both at once.
      o["security"] = {{{"session", boost::json::array()}}, {{"token", boost::json::array()}}};
      answers.emplace("401", kRefused);
    }
    // Finds the path's item or inserts a null one, since one path can serve several methods. GET
    // and POST /api/chat/mode share one item with the members get and post. The reference is used
    // at once and not kept over another insertion into paths, which could move the members.
    boost::json::value& item = paths[pattern];
    // True only the first time a path is met, when the item is still the null just inserted.
    // Emptying it without this test would throw away the methods filed earlier for the same path.
    if (!item.is_object()) item.emplace_object();
    // Files the finished operation under its method. Should two routes give the same path and
    // method, such as "/" and "GET /", the later one replaces the earlier.
    item.as_object()[method] = std::move(*operation);
  }

  boost::json::object doc;
  // The literals rely on 3.1, whose schemas are JSON Schema proper: type lists such as ["array",
  // "null"] and the const keyword do not exist in the schema dialect of 3.0.
  doc["openapi"] = "3.1.0";
  doc["info"] = std::move(*info);
  // The member names schemas and responses make up the targets of the references in the literals,
  // for instance #/components/schemas/App, so they cannot be renamed here alone.
  boost::json::object components;
  components["schemas"] = std::move(*schemas);
  components["responses"] = std::move(*responses);
  // The same flag that fills the security lists in the loop. With sign-in off no operation names a
  // scheme, so none is declared.
  if (signIn) {
    auto schemes = parsed(kSecuritySchemes, "securitySchemes");
    // Even this late a parse error drops the whole document, since doc is still local and nothing
    // has been handed out.
    if (!schemes) return schemes.error();
    components["securitySchemes"] = std::move(*schemes);
  }
  // Moved in only after the optional security schemes are added, because components is left empty
  // by the move.
  doc["components"] = std::move(components);
  doc["paths"] = std::move(paths);
  // Gives compact JSON without line breaks, its members in the order they were inserted: openapi,
  // info, components, paths.
  return boost::json::serialize(doc);
}

// Ignores the request, so every caller gets the same text whatever its headers or query. It does
// not call BuildAPIDescription, which leaves no failure of the build to report here, and the
// status is fixed at 200.
void APIDescriptionHandler::Get(http::ResponseWriter& w, http::Request&) {
  // The header is filled in before the status and the body are written, as header fields go ahead
  // of the body in an HTTP answer.
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.writeStatic(document_);
}

}  // namespace orvane::handlers
