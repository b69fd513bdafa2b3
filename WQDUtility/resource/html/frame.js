// Minimal page frame: lists the drives through the bridge object.
window.addEventListener('load', function () {
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    var bridge = channel.objects.wqdBridgeObjCpp;
    window.wqdBridge = bridge;
    bridge.driveInfoManager(function (model) {
      function refresh() {
        model.getDriveInfos(function (list) {
          var body = document.querySelector('#drives tbody');
          while (body.firstChild) body.removeChild(body.firstChild);
          list.forEach(function (d) {
            var tr = document.createElement('tr');
            [d.modelName, d.serialNumber, d.deviceName].forEach(function (v) {
              var td = document.createElement('td');
              td.textContent = v === undefined ? '' : String(v);
              tr.appendChild(td);
            });
            body.appendChild(tr);
          });
          document.body.setAttribute('data-drives', String(list.length));
        });
      }
      model.onUpdateDevices.connect(refresh);
      refresh();
    });
  });
});
