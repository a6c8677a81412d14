// The shell's web-channel client script is loaded ahead of the bundle and defines these globals.
declare global {
  // eslint-disable-next-line no-var
  var qt: { webChannelTransport: unknown } | undefined;
  // eslint-disable-next-line no-var
  var QWebChannel:
    | (new (
        transport: unknown,
        initCallback: (channel: { objects: Record<string, unknown> }) => void,
      ) => unknown)
    | undefined;
}

export {};
